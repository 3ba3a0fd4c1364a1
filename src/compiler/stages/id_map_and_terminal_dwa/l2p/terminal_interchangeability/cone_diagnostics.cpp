#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_diagnostics.hpp"

#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

bool ti_cone_dump_requested() { return platform::setting_present_fresh(TI_CONE_DUMP_VARIABLE); }

TiDumpLine candidate_batch_dump_line(TiCharacterization&, std::span<const TerminalGroup>) { return {}; }

std::vector<TiDumpLine> cone_diagnostic_lines(TiCharacterization&, const std::optional<std::vector<TerminalGroup>>&,
                                              const TerminalInterchangeabilityPartition&) {
  return {};
}

void dump_ti_candidate_batches(TiCharacterization&, std::span<const TerminalGroup>) {}

void dump_ti_cone_diagnostics(TiCharacterization&, const std::optional<std::vector<TerminalGroup>>&,
                              const TerminalInterchangeabilityPartition&) {}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
