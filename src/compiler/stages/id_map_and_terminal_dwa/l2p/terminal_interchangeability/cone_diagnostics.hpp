// Cone diagnostics of discovery, the dumps of
// QUARVEL_DUMP_TI_CONE_COMPONENTS: before certification, how many exact
// candidate groups the whole-group cone certificate would accept; after it,
// how well grouping by cone signature predicts the final classes, and per
// final class of two or more members the sizes of its cones, core and
// petals and whether the cone certificate accepts it whole.
//
// Guarantees: the round's result never depends on these dumps; the only
// lasting effect is the support quotient, built when no phase built it yet.
// The line texts are pure functions of their inputs, so the dumps read in
// group and class order.
//
// Setting: QUARVEL_DUMP_TI_CONE_COMPONENTS (presence), which the driver
// looks up once before and once after certification.
//
// Callers: discovery.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/round_records.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/shared_routines.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

inline constexpr const char* TI_CONE_DUMP_VARIABLE = "QUARVEL_DUMP_TI_CONE_COMPONENTS";

bool ti_cone_dump_requested();

struct TiDumpLine {
  std::string tag;
  std::string text;
  bool operator==(const TiDumpLine&) const = default;
};

// The candidate-batch line over the saved exact candidate groups.
TiDumpLine candidate_batch_dump_line(TiCharacterization& ch, std::span<const TerminalGroup> saved_groups);
// The generic cone-group line (when groups were saved), then one cone line
// per final class of two or more members, in key order.
std::vector<TiDumpLine> cone_diagnostic_lines(TiCharacterization& ch,
                                              const std::optional<std::vector<TerminalGroup>>& saved_groups,
                                              const TerminalInterchangeabilityPartition& partition);

// The two dumps, printed on the dump channel.
void dump_ti_candidate_batches(TiCharacterization& ch, std::span<const TerminalGroup> saved_groups);
void dump_ti_cone_diagnostics(TiCharacterization& ch, const std::optional<std::vector<TerminalGroup>>& saved_groups,
                              const TerminalInterchangeabilityPartition& partition);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
