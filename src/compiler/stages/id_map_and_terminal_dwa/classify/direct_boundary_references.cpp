#include "compiler/stages/id_map_and_terminal_dwa/classify/direct_boundary_references.hpp"

#include <chrono>

#include "automata/lexer/scans.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/classification_byte_sets.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using Clock = std::chrono::steady_clock;
using automata::lexer::DFA;

double ms_since(Clock::time_point a) { return std::chrono::duration<double, std::milli>(Clock::now() - a).count(); }

std::vector<std::uint64_t> allowed_matrix(const DisallowedFollows& disallowed, const ds::BitSet& h, std::size_t w,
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

std::vector<std::uint8_t> group_hit_flags(const automata::lexer::Tokenizer& tokenizer, const ds::BitSet& h,
                                          std::uint32_t first, std::uint32_t end) {
  const DFA& dfa = tokenizer.dfa();
  if (end > dfa.state_count() || first > end) internal_stop("index out of bounds: state range beyond the lexer");
  std::vector<std::uint8_t> flags(end - first, 0);
  for (std::uint32_t s = first; s < end; ++s) {
    flags[s - first] = dfa.states[s].finalizers.intersects(h) || dfa.states[s].possible_future.intersects(h);
  }
  return flags;
}

std::vector<std::uint32_t> retain_flagged_states(std::span<const std::uint32_t> states,
                                                 std::span<const std::uint8_t> flags) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s : states) {
    if (s >= flags.size()) internal_stop("index out of bounds: state beyond the group hit flags");
    if (flags[s] == 1) out.push_back(s);
  }
  return out;
}

TerminalPathResult terminal_path_fused_nfa(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab,
                                           const DisallowedFollows& disallowed, const ds::BitSet& h,
                                           std::span<const std::uint32_t> relevant_states) {
  const Clock::time_point start = Clock::now();
  const DFA& dfa = tokenizer.dfa();
  const std::uint64_t t_count = h.len;
  const std::vector<std::uint8_t> flags = group_hit_flags(tokenizer, h, 0, dfa.state_count());
  const automata::lexer::EpsilonClosureTable& closures = automata::lexer::state_epsilon_closures(tokenizer);
  std::vector<std::uint32_t> start_list;
  for (std::uint32_t r : relevant_states) {
    if (r >= closures.state_count()) internal_stop("index out of bounds: relevant state beyond the lexer");
    for (std::uint32_t m : closures.closure(r)) {
      if (m < flags.size() && flags[m] == 1) start_list.push_back(m);
    }
  }
  FusedSubsetDfa fused(dfa, h);
  const std::uint32_t z0 = fused.intern(std::move(start_list));
  const std::size_t w = fused.words_per_row;
  const std::vector<std::uint64_t> allowed = allowed_matrix(disallowed, h, w, t_count);
  std::vector<std::uint64_t> two_plus(w, 0), successors(w, 0);
  std::uint64_t split_checks = 0, allowed_pairs = 0;
  ds::BitSet starting = ds::bitset_new_zeroed(t_count);
  for (const ds::VocabEntry& token : vocab.entries()) {
    const std::string& t = token.bytes;
    std::uint32_t z = z0;
    for (std::size_t k = 1; k < t.size() && z != SUBSET_DEAD; ++k) {
      const auto b = static_cast<std::uint8_t>(t[k - 1]);
      std::uint32_t cell = fused.transitions[static_cast<std::size_t>(z) * 256 + b];
      if (cell == SUBSET_NOT_COMPUTED) {
        const automata::lexer::StateSet next =
            automata::lexer::step_states(dfa, fused.subsets[z], b);
        cell = fused.intern(retain_flagged_states(next, flags));
        fused.transitions[static_cast<std::size_t>(z) * 256 + b] = cell;
      }
      z = cell;
      if (z == SUBSET_DEAD) break;
      const std::span<const std::uint64_t> ending(fused.accept_rows.data() + static_cast<std::size_t>(z) * w, w);
      bool any = false;
      for (std::uint64_t word : ending) any |= word != 0;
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
  if (platform::setting_present_fresh("QUARVEL_TERMINAL_PATH_FUSED_NFA_STRICT_REFERENCE")) {
    internal_stop("NFA analysis views are not built yet");
  }
  return result;
}

TerminalPathResult terminal_path_exact(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab,
                                       const DisallowedFollows& disallowed, const ds::BitSet& h,
                                       std::span<const std::uint32_t> relevant_states) {
  return terminal_path_fused_nfa(tokenizer, vocab, disallowed, h, relevant_states);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
