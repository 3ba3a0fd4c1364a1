/*
 * Runs the requested state-equivalence passes in order, each working from the partition the one
 * before it left. The first works from the given partition or, without one, from a partition with
 * every state in its own class. Epsilon targets in the DFA and the shared inputs passed in decide
 * which algorithm a pass uses. Two flags carry facts between passes: one lets a later max-length
 * pass be skipped, the other tells whether the partition is still the untouched start. Each
 * finished pass adds a record, even when it left the partition alone.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/pipeline/state_equivalence_passes.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/compat_quotient.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length/max_length_pass.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/direct_worklist.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/restricted_worklist.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/refine_restricted_observation.hpp"
#include "platform/elapsed.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using Clock = std::chrono::steady_clock;

using platform::ms_since;

StatePartition discrete_partition(std::uint32_t n) {
  std::vector<std::uint32_t> classes(n);
  std::iota(classes.begin(), classes.end(), 0u);
  return build_state_partition(classes, n, classes);
}

}  // namespace

StateEquivalencePassesResult run_state_equivalence_passes(const automata::lexer::DFA& dfa, const ds::Vocab& vocab,
                                                          const StatePartition* start,
                                                          const ActiveTerminals* active_terminals, bool l2p,
                                                          std::span<const StateEquivalencePass> passes,
                                                          const RawLexerTable* shared_table,
                                                          const ByteClassMap* byte_classes,
                                                          const MappedPowerset* view,
                                                          const automata::lexer::EpsilonClosureTable* closures,
                                                          const SettledRestrictedObservation* settled_start) {
  StateEquivalencePassesResult out;
  out.partition = start != nullptr ? *start : discrete_partition(dfa.state_count());
  // Both counts start at the initial class count, so a pass that is not requested reports no
  // change.
  out.restricted_observation_reps = out.max_length_reps = out.partition.class_count();
  out.max_length_skipped = std::find(passes.begin(), passes.end(), StateEquivalencePass::MaxLength) == passes.end();
  const bool epsilon = dfa.has_epsilon_targets();
  // Settled before the loop, so it tells whether max-length is requested anywhere in the list,
  // even after the restricted pass.
  const bool split_start_classes = !out.max_length_skipped;
  bool certified_from_here = false;
  // The settled start carries over only to a pass that reads it unchanged.
  bool partition_is_start = start != nullptr;
  const VocabActiveBytes vocab_bytes = collect_vocab_active_bytes(vocab);
  const std::uint32_t n = dfa.state_count();
  std::optional<automata::lexer::EpsilonClosureTable> built_closures;
  // Builds the table at most once, and only if a pass needs it. Pointing closures at the built
  // table makes later calls reuse it, and the optional lives outside the lambda so the reference
  // stays valid for the whole run.
  auto epsilon_closures = [&]() -> const automata::lexer::EpsilonClosureTable& {
    if (closures == nullptr) closures = &built_closures.emplace(automata::lexer::build_epsilon_closure_table(dfa));
    return *closures;
  };

  for (StateEquivalencePass pass : passes) {
    if (pass == StateEquivalencePass::MaxLength) {
      out.max_length_skipped = false;
      // Two ways to skip the work: an earlier restricted pass over configurations has settled it,
      // or the congruence test succeeds on the shared table, which is tried only without epsilon
      // targets. The partition stays as it is, and the record shows 0 ms and the current class
      // count.
      if (l2p && (certified_from_here || (!epsilon && shared_table != nullptr &&
                                          certify_partition_congruence(*shared_table, out.partition,
                                                                       vocab_bytes.active)))) {
        out.records.push_back({"max_length_congruence_certified", 0, out.partition.class_count(), pass});
        out.max_length_certified = true;
        out.max_length_state_equiv_ms = 0;
        out.max_length_reps = out.partition.class_count();
        continue;
      }
      const Clock::time_point t0 = Clock::now();
      // The worklist needs all three conditions. An epsilon DFA without a view, or outside L2P,
      // goes to max_length_pass, which then gets the closure table.
      if (l2p && epsilon && view != nullptr) {
        out.partition = nfa_restricted_worklist(n, &out.partition, true, vocab_bytes.max_token_len, *view);
      } else {
        out.partition = max_length_pass(dfa, vocab_bytes, &out.partition, active_terminals, l2p, shared_table,
                                        byte_classes, epsilon ? &epsilon_closures() : nullptr);
      }
      out.max_length_state_equiv_ms = ms_since(t0);
      // The partition now comes from a pass, so settled_start, which belongs to the given start,
      // must not be applied to it.
      partition_is_start = false;
      out.max_length_reps = out.partition.class_count();
      out.records.push_back(
          {l2p ? "max_length_kbounded" : "max_length_stable", out.max_length_state_equiv_ms, out.max_length_reps, pass});
      continue;
    }
    if (!l2p) internal_stop("restricted-observation state equivalence is L2P-only");
    const Clock::time_point t0 = Clock::now();
    if (epsilon) {
      // When the settled start carries over, the partition is left unchanged, yet the pass still
      // counts as done: it is timed, recorded and sets certified_from_here.
      if (view != nullptr && partition_is_start && settled_start != nullptr &&
          restricted_observation_carries_over(n, *settled_start, *view)) {
        if (platform::setting_present_fresh("QUARVEL_PROFILE_L2P_TIMING")) {
          platform::profile_line("restricted_observation_carried",
                                 "states=" + std::to_string(n) + " classes=" +
                                     std::to_string(out.partition.class_count()) +
                                     " total_ms=" + platform::format_ms(ms_since(t0)));
        }
      } else {
        // The same worklist as in the max-length case, here with false and 0 in place of true and
        // the longest token length.
        out.partition = view != nullptr ? nfa_restricted_worklist(n, &out.partition, false, 0, *view)
                                        : nfa_restricted_direct_worklist(dfa, epsilon_closures(), vocab_bytes.active,
                                                                         active_terminals, &out.partition, false, 0);
      }
      partition_is_start = false;
      // Restricted observation over configurations is already as fine as
      // any later max-length pass could make it.
      certified_from_here = true;
    } else {
      if (shared_table == nullptr) internal_stop("L2P restricted observation requires the shared analysis view");
      out.partition = refine_restricted_observation(*shared_table, &vocab_bytes.active, &out.partition, byte_classes,
                                                    split_start_classes);
      partition_is_start = false;
    }
    // These fields are overwritten by each restricted pass, so after a repeat they describe the
    // last one, while records keeps an entry for each.
    out.restricted_observation_state_equiv_ms = ms_since(t0);
    out.restricted_observation_reps = out.partition.class_count();
    out.records.push_back({"restricted_observation", out.restricted_observation_state_equiv_ms,
                           out.restricted_observation_reps, pass});
  }
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
