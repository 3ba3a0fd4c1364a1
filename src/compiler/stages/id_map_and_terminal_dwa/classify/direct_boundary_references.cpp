/*
 * Finds the terminals that take part in a boundary inside some token: one candidate ends after the
 * first k bytes, another starts in the rest, and the second is allowed to follow the first. Both
 * classifiers scan the suffix in the same way and differ in how they learn which candidates end at
 * k. `terminal_path_fused_nfa` steps through lazily built state subsets, while
 * `terminal_path_exact` reads them from a prefix trie populated over an analysis view. On request
 * the first checks its answer against the second.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/direct_boundary_references.hpp"

#include <chrono>

#include "automata/lexer/scans.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/boundary_prefix_trie.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/classification_byte_sets.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_analysis.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using Clock = std::chrono::steady_clock;
using automata::lexer::DFA;

using platform::ms_since;

// Row u holds the candidates that may follow u: all of `h`, less the entry for u in `disallowed`.
// With h = {1,2,5} and 2 disallowed after 1, row 1 is {1,5}. A candidate without an entry keeps
// the whole of `h`, and rows of terminals outside `h` stay zero.
std::vector<std::uint64_t> allowed_follow_matrix(const DisallowedFollows& disallowed, const ds::BitSet& h, std::size_t w,
                                          std::uint64_t t_count) {
  std::vector<std::uint64_t> rows(t_count * w, 0);
  h.for_each([&](std::uint64_t u) {
    if (u >= t_count) return;
    for (std::size_t i = 0; i < w && i < h.words.size(); ++i) rows[u * w + i] = h.words[i];
    const auto entry = disallowed.find(static_cast<std::uint32_t>(u));
    if (entry == disallowed.end()) return;
    for (std::size_t i = 0; i < w && i < entry->second.words.size(); ++i) rows[u * w + i] &= ~entry->second.words[i];
  });
  return rows;
}

}  // namespace

// Flags the states whose own finalizers or possible future meet `h`, without following epsilon
// edges. The result is indexed from `first`: with first = 10, state 12 is at flags[2].
std::vector<std::uint8_t> group_hit_flags(const DFA& dfa, const ds::BitSet& h, std::uint32_t first, std::uint32_t end) {
  if (end > dfa.state_count() || first > end) internal_stop("index out of bounds: state range beyond the lexer");
  std::vector<std::uint8_t> flags(end - first, 0);
  for (std::uint32_t s = first; s < end; ++s) {
    flags[s - first] = dfa.states[s].finalizers.intersects(h) || dfa.states[s].possible_future.intersects(h);
  }
  return flags;
}

// Looks flags up by the state id itself, so they must come from a `group_hit_flags` call with
// first = 0. Order and duplicates are kept; `intern` removes the latter.
std::vector<std::uint32_t> retain_flagged_states(std::span<const std::uint32_t> states,
                                                 std::span<const std::uint8_t> flags) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s : states) {
    if (s >= flags.size()) internal_stop("index out of bounds: state beyond the group hit flags");
    if (flags[s] == 1) out.push_back(s);
  }
  return out;
}

// Runs every token from one start subset that joins the closures of all relevant states. States
// without a flag are dropped at each step, so subsets that differ only in those share an id and
// its cached transitions.
TerminalPathResult terminal_path_fused_nfa(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab,
                                           const DisallowedFollows& disallowed, const ds::BitSet& h,
                                           std::span<const std::uint32_t> relevant_states) {
  const Clock::time_point start = Clock::now();
  const DFA& dfa = tokenizer.dfa();
  const std::uint64_t t_count = h.len;
  const std::vector<std::uint8_t> flags = group_hit_flags(dfa, h, 0, dfa.state_count());
  const automata::lexer::EpsilonClosureTable& closures = automata::lexer::state_epsilon_closures(tokenizer);
  std::vector<std::uint32_t> start_list;
  for (std::uint32_t r : relevant_states) {
    if (r >= closures.state_count()) internal_stop("index out of bounds: relevant state beyond the lexer");
    for (std::uint32_t m : closures.closure(r)) {
      if (m < flags.size() && flags[m] == 1) start_list.push_back(m);
    }
  }
  FusedSubsetDfa fused(dfa, h);
  // If no start state is flagged this is SUBSET_DEAD, the token loop does no work and `two_plus`
  // stays empty.
  const std::uint32_t z0 = fused.intern(std::move(start_list));
  const std::size_t w = fused.words_per_row;
  const std::vector<std::uint64_t> allowed = allowed_follow_matrix(disallowed, h, w, t_count);
  std::vector<std::uint64_t> two_plus(w, 0), successors(w, 0);
  std::uint64_t split_checks = 0, allowed_pairs = 0;
  ds::BitSet starting = ds::bitset_new_zeroed(t_count);
  for (const ds::VocabEntry& token : vocab.entries()) {
    const std::string& t = token.bytes;
    std::uint32_t z = z0;
    // Here k is the length of the prefix and stops short of the full token, so both sides are
    // non-empty. For "ab1" the splits are "a" with "b1" and "ab" with "1"; a one-byte token has
    // none.
    for (std::size_t k = 1; k < t.size() && z != SUBSET_DEAD; ++k) {
      const auto b = static_cast<std::uint8_t>(t[k - 1]);
      std::uint32_t cell = fused.transitions[static_cast<std::size_t>(z) * 256 + b];
      if (cell == SUBSET_NOT_COMPUTED) {
        const automata::lexer::StateSet next =
            automata::lexer::step_states(dfa, fused.subsets[z], b);
        cell = fused.intern(retain_flagged_states(next, flags));
        // The cell is indexed afresh because `intern` may have resized `transitions`, which would
        // leave an earlier reference dangling.
        fused.transitions[static_cast<std::size_t>(z) * 256 + b] = cell;
      }
      z = cell;
      if (z == SUBSET_DEAD) break;
      // Taken anew at each step, after any `intern` call, since that can also move `accept_rows`.
      const std::span<const std::uint64_t> ending(fused.accept_rows.data() + static_cast<std::size_t>(z) * w, w);
      bool any = false;
      for (std::uint64_t word : ending) any |= word != 0;
      // No candidate ends here, so the suffix scan is skipped, but a longer prefix may still reach
      // one.
      if (!any) continue;
      ++split_checks;
      automata::lexer::scan_token_for_groups(tokenizer, std::string_view(t).substr(k), h, starting);
      if (starting.is_empty()) continue;
      std::vector<std::uint64_t> s_words(w, 0);
      for (std::size_t i = 0; i < w && i < starting.words.size(); ++i) s_words[i] = starting.words[i];
      allowed_pairs +=
          record_boundary_pairs(ending, s_words, allowed, w, t_count, two_plus, successors, nullptr);
    }
  }
  TerminalPathResult result = empty_terminal_path_result(t_count);
  result.two_plus = ds::bitset_truncated_copy(two_plus, t_count);
  if (compile_profiling_enabled()) {
    platform::profile_line("terminal_path_fused_nfa",
                           "tokens=" + std::to_string(vocab.size()) + " active=" + std::to_string(h.popcount()) +
                               " raw_start_states=" + std::to_string(relevant_states.size()) +
                               " configs=" + std::to_string(fused.subsets.size()) +
                               " split_checks=" + std::to_string(split_checks) +
                               " allowed_pairs=" + std::to_string(allowed_pairs) +
                               " two_plus=" + std::to_string(result.two_plus.popcount()) +
                               " total_ms=" + platform::format_ms(ms_since(start)));
  }
  // Repeats the whole classification the other way and compares `two_plus` only. It runs after the
  // profile line, whose total therefore leaves it out.
  if (platform::setting_present_fresh("QUARVEL_TERMINAL_PATH_FUSED_NFA_STRICT_REFERENCE")) {
    const TerminalPathResult exact = terminal_path_exact(tokenizer, vocab, disallowed, h, relevant_states);
    if (exact.two_plus != result.two_plus) {
      internal_stop(
          "assertion `left == right` failed: fused NFA terminal-path classification differed from bounded-view "
          "reference\n  left: " + result.two_plus.debug_string() + "\n right: " + exact.two_plus.debug_string());
    }
  }
  return result;
}

// Builds the view, then the trie, then fills the trie's nodes with accepted terminals, and only
// then evaluates the splits, because the last loop depends on those `accepted` lists.
TerminalPathResult terminal_path_exact(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab,
                                       const DisallowedFollows& disallowed, const ds::BitSet& h,
                                       std::span<const std::uint32_t> relevant_states) {
  const Clock::time_point call_start = Clock::now();
  const DFA& dfa = tokenizer.dfa();
  const std::uint64_t t_count = h.len;
  std::vector<std::string_view> tokens;
  tokens.reserve(vocab.size());
  for (const ds::VocabEntry& token : vocab.entries()) tokens.push_back(token.bytes);
  std::vector<std::uint8_t> candidate_flags(t_count, 0);
  h.for_each([&](std::uint64_t t) { candidate_flags[t] = 1; });
  const l2p::equivalence_analysis::ActiveTerminals flags(candidate_flags);
  const std::vector<std::uint64_t> seeds(relevant_states.begin(), relevant_states.end());
  const l2p::equivalence_analysis::AnalysisView view = l2p::equivalence_analysis::build_exact_token_analysis_view(
      dfa, automata::lexer::state_epsilon_closures(tokenizer), seeds, tokens, &flags);
  const double view_build_ms = ms_since(call_start);
  const std::vector<std::uint32_t> view_starts = view_start_states(view, relevant_states);

  const Clock::time_point trie_start = Clock::now();
  PrefixTrie trie = build_prefix_trie(tokens);
  const double trie_ms = ms_since(trie_start);
  const Clock::time_point populate_start = Clock::now();
  PopulationCounters counters;
  const FollowClasses classes = follow_classes(h, disallowed);
  populate_prefix_trie_over_view(trie, view, view_starts, h, classes, true, counters);
  const double populate_ms = ms_since(populate_start);

  const Clock::time_point evaluate_start = Clock::now();
  ds::BitSet two_plus = ds::bitset_new_zeroed(t_count);
  ds::BitSet starting = ds::bitset_new_zeroed(t_count);
  std::uint64_t suffixes_evaluated = 0, allowed_pairs = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::span<const std::uint32_t> path = trie.path(i);
    // Node path[k - 1] stands for the first k bytes, and the suffix starts at byte k. A path must
    // not be longer than its token, as `substr` throws when k is past the end.
    for (std::size_t k = 1; k <= path.size(); ++k) {
      const std::vector<std::uint32_t>& ending = trie.nodes[path[k - 1]].accepted;
      if (ending.empty()) continue;
      ++suffixes_evaluated;
      automata::lexer::scan_token_for_groups(tokenizer, tokens[i].substr(k), h, starting);
      if (starting.is_empty()) continue;
      for (const std::uint32_t e : ending) {
        starting.for_each([&](std::uint64_t s) {
          // Both sides of an allowed pair are marked. If 3 ends here, 4 and 7 start, and 7 is
          // disallowed after 3, then 3 and 4 are added. `allowed_pairs` counts a pair again at
          // each split where it occurs.
          if (!follow_allowed(disallowed, e, static_cast<std::uint32_t>(s))) return;
          ++allowed_pairs;
          two_plus.insert(e);
          two_plus.insert(s);
        });
      }
    }
  }
  const double evaluate_ms = ms_since(evaluate_start);
  if (compile_profiling_enabled()) {
    // The total in this line starts at the trie build; the view's cost appears only in the next
    // line, which counts from the start of the call.
    platform::profile_line(
        "terminal_path_exact",
        "tokens=" + std::to_string(tokens.size()) + " active=" + std::to_string(h.popcount()) +
            " scanner_states=" + std::to_string(view.state_count()) + " start_states=" +
            std::to_string(view_starts.size()) + " nodes=" + std::to_string(trie.nodes.size()) +
            " states_scanned=" + std::to_string(counters.states_scanned) +
            " reached_states=" + std::to_string(counters.reached_states) +
            " finalizer_terminals_scanned=" + std::to_string(counters.finalizer_terminals_scanned) +
            " suffixes_evaluated=" + std::to_string(suffixes_evaluated) +
            " allowed_pairs=" + std::to_string(allowed_pairs) + " two_plus=" + std::to_string(two_plus.popcount()) +
            " trie_ms=" + platform::format_ms(trie_ms) + " populate_ms=" + platform::format_ms(populate_ms) +
            " evaluate_ms=" + platform::format_ms(evaluate_ms) + " total_ms=" + platform::format_ms(ms_since(trie_start)));
  }
  if (compile_profiling_enabled()) {
    platform::profile_line("terminal_path_exact_view",
                           "raw_states=" + std::to_string(dfa.state_count()) + " raw_start_states=" +
                               std::to_string(relevant_states.size()) + " view_states=" +
                               std::to_string(view.state_count()) + " view_start_states=" +
                               std::to_string(view_starts.size()) + " view_build_ms=" +
                               platform::format_ms(view_build_ms) + " total_ms=" + platform::format_ms(ms_since(call_start)));
  }
  TerminalPathResult result = empty_terminal_path_result(t_count);
  result.two_plus = std::move(two_plus);
  return result;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
