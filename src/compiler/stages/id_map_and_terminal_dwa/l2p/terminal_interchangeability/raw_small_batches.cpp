#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/raw_small_batches.hpp"

#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

std::uint64_t ti_raw_small_cone_max_states() {
  const std::optional<std::string> value = platform::read_unicode_setting_fresh("QUARVEL_TI_RAW_SMALL_CONE_MAX_STATES");
  if (!value) return DEFAULT_TI_RAW_SMALL_CONE_MAX_STATES;
  return platform::parse_unsigned_decimal(*value).value_or(DEFAULT_TI_RAW_SMALL_CONE_MAX_STATES);
}

bool ti_raw_small_batch_disabled() { return platform::setting_present_fresh("QUARVEL_DISABLE_TI_RAW_SMALL_BATCH"); }

std::vector<TerminalGroup> run_raw_small_cone_batches(const TiCharacterization&, std::span<const TerminalGroup> groups,
                                                      std::uint64_t, TerminalInterchangeabilityPartition&,
                                                      TransportWitnessMap&, TiRoundStatistics&, bool) {
  return {groups.begin(), groups.end()};
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
