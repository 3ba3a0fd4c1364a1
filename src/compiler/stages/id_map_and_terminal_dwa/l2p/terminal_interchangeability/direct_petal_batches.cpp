#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/direct_petal_batches.hpp"

#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

std::uint64_t unsigned_or(const char* name, std::uint64_t fallback) {
  const std::optional<std::string> value = platform::read_unicode_setting_fresh(name);
  if (!value) return fallback;
  return platform::parse_unsigned_decimal(*value).value_or(fallback);
}

}  // namespace

std::uint64_t ti_direct_batch_min_terminals() {
  return unsigned_or("QUARVEL_TI_DIRECT_BATCH_MIN_TERMINALS", DEFAULT_TI_DIRECT_BATCH_MIN_TERMINALS);
}

std::uint64_t ti_parallel_petal_min_terminals() {
  return unsigned_or("QUARVEL_TI_PARALLEL_PETAL_MIN_TERMINALS", DEFAULT_TI_PARALLEL_PETAL_MIN_TERMINALS);
}

std::vector<ConeRecord> petal_records(const TiCharacterization&, const SupportQuotient&, std::span<const std::uint32_t>,
                                      std::uint64_t, pipeline::WorkerPool*) {
  return {};
}

std::vector<TerminalGroup> run_direct_batches(TiCharacterization&, std::vector<TerminalGroup> groups, std::uint64_t,
                                              TerminalInterchangeabilityPartition&, TransportWitnessMap&,
                                              TiRoundStatistics&, bool) {
  return groups;
}

std::vector<TerminalGroup> run_petal_batches(TiCharacterization&, std::vector<TerminalGroup> groups, std::uint64_t,
                                             pipeline::WorkerPool*, TerminalInterchangeabilityPartition&,
                                             TransportWitnessMap&, TiRoundStatistics&, bool) {
  return groups;
}

std::vector<TerminalGroup> run_direct_and_petal_batches(TiCharacterization& ch, std::vector<TerminalGroup> groups,
                                                        TerminalInterchangeabilityPartition& partition,
                                                        TransportWitnessMap& witnesses, TiRoundStatistics& stats,
                                                        bool timing) {
  groups = run_direct_batches(ch, std::move(groups), ti_direct_batch_min_terminals(), partition, witnesses, stats,
                              timing);
  return run_petal_batches(ch, std::move(groups), ti_parallel_petal_min_terminals(), pipeline::ti_pool(), partition,
                           witnesses, stats, timing);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
