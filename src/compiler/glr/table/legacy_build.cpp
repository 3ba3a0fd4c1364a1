/*
 * Builds the canonical LR(1) table from finished item sets and, when its state count is within a
 * cap, hands it to same-core refinement to be shrunk. The cap is read from the environment on each
 * call. Row s of the table and core key s both describe item set s, and the merge relies on that
 * shared numbering. Timings are gathered along the way and printed as one line when profiling is
 * on.
 */
#include "compiler/glr/table/legacy_build.hpp"

#include "compiler/glr/table/build_profile.hpp"
#include "compiler/glr/table/lr1_table.hpp"
#include "compiler/glr/table/optimize/same_core_refine.hpp"
#include "compiler/glr/table/parallel_map.hpp"
#include "platform/diagnostics.hpp"

namespace quarvel::compiler::glr {

std::optional<std::uint32_t> same_core_merge_cap() {
  // Malformed text parses to none just as an unset variable does, so both give the default:
  // 5000000000 does not fit in 32 bits and yields 4096.
  const std::optional<std::uint32_t> value = parse_state_cap(glr_env_text("QUARVEL_SAME_CORE_MAX_PRE_MERGE_STATES"));
  if (!value) return DEFAULT_SAME_CORE_MAX_PRE_MERGE_STATES;
  if (*value == 0) return std::nullopt;
  return value;
}

namespace {

void print_legacy_line(double canonical_ms, double core_keys_ms, double merge_ms, std::size_t pre_merge,
                       std::uint32_t post_core, const char* skip_reason) {
  platform::profile_line("glr_legacy_build",
                         "canonical_table_ms=" + platform::format_ms(canonical_ms) + " core_keys_ms=" +
                             platform::format_ms(core_keys_ms) + " same_core_merge_ms=" + platform::format_ms(merge_ms) +
                             " pre_merge_states=" + std::to_string(pre_merge) + " post_core_states=" +
                             std::to_string(post_core) + " same_core_skip_reason=" + skip_reason);
}

}  // namespace

GLRTable glr_legacy_build(const AnalyzedGrammar& grammar, const LR1Automaton& automaton, tbb::task_arena* pool) {
  const bool profile = compile_profile_enabled();
  Stopwatch canonical_clock;
  GLRTable canonical = lr1_table(grammar, automaton, pool);
  const double canonical_ms = profile ? canonical_clock.elapsed_ms() : 0.0;

  const std::optional<std::uint32_t> cap = same_core_merge_cap();
  // The test is strict: with a cap of 4096, a table of 4096 states goes on to the merge and one of
  // 4097 is returned as it is, before any core key is computed.
  if (cap && canonical.num_states > *cap) {
    if (profile) print_legacy_line(canonical_ms, 0, 0, automaton.item_sets.size(), canonical.num_states, "pre_merge_states");
    return canonical;
  }
  Stopwatch keys_clock;
  std::vector<std::vector<LR1ItemCore>> cores = ordered_parallel_map<std::vector<LR1ItemCore>>(
      pool, automaton.item_sets.size(), [&](std::size_t s) { return core_key(automaton.item_sets[s]); });
  const double core_keys_ms = profile ? keys_clock.elapsed_ms() : 0.0;
  Stopwatch merge_clock;
  GLRTable merged = same_core_refine(std::move(canonical), cores, pool);
  const double merge_ms = profile ? merge_clock.elapsed_ms() : 0.0;
  if (profile) print_legacy_line(canonical_ms, core_keys_ms, merge_ms, automaton.item_sets.size(), merged.num_states, "none");
  return merged;
}

}  // namespace quarvel::compiler::glr
