/*
 * Runs the ordered vocabulary through sets of lexer states and turns the terminals accepted at the
 * end of each token into a two-state terminal DWA. Each mapped state class starts from the epsilon
 * closure of its representative; PowersetTrieContext interns such sets as configurations and fills
 * in their transitions on demand. Classes with the same start configuration share one walk. The
 * accepted ranks become rows of class and token set, one row per terminal, which go through the
 * class merge before weights and the DWA are made from them.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/powerset_trie.hpp"

#include <absl/container/btree_map.h>
#include "platform/flat_hash.hpp"

#include <algorithm>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l1/bucket_walk.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_jobs.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/tsid_profile_merge.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"
#include "ds/weight.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

// Computed cells hold a configuration id, which is non-negative, so both markers are negative.
// step translates between kDead and NO_STATE.
constexpr std::int32_t kNotComputed = -2;
constexpr std::int32_t kDead = -1;

// A configuration's id is its position in configurations and accepting, and its 256 cells start at
// id * 256, so intern has to extend all three together.
struct PowersetTrieContext {
  const automata::lexer::DFA* lexer = nullptr;
  std::span<const std::uint8_t> relevant;
  std::vector<automata::lexer::StateSet> configurations;
  platform::FlatHashMap<automata::lexer::StateSet, std::uint32_t> index;
  std::vector<std::int32_t> cells;  // 256 per configuration
  std::vector<std::vector<std::uint32_t>> accepting;
  std::uint64_t transition_misses = 0;
  automata::lexer::StepScratch scratch;

  // Equal sets get one id whatever the order or repeats of the input: {5, 2, 5} and {2, 5} both
  // become {2, 5}. The empty set is not stored and yields NO_STATE.
  std::uint32_t intern(automata::lexer::StateSet states) {
    if (states.empty()) return NO_STATE;
    std::sort(states.begin(), states.end());
    states.erase(std::unique(states.begin(), states.end()), states.end());
    if (auto it = index.find(states); it != index.end()) return it->second;
    // Checked before anything is appended, so a refused set leaves the tables unchanged; sets
    // already known are still found at the limit.
    if (configurations.size() >= L1_POWERSET_MAX_CONFIGURATIONS)
      throw ConstraintError::compilation("L1 powerset configurations exceed the limit of " +
                                         std::to_string(L1_POWERSET_MAX_CONFIGURATIONS));
    const auto id = static_cast<std::uint32_t>(configurations.size());
    std::vector<std::uint32_t> terminals;
    for (std::uint32_t s : states) {
      const auto ids = automata::lexer::state_group_ids(*lexer, s, relevant);
      terminals.insert(terminals.end(), ids.begin(), ids.end());
    }
    std::sort(terminals.begin(), terminals.end());
    terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
    accepting.push_back(std::move(terminals));
    cells.insert(cells.end(), 256, kNotComputed);
    // The index copies the set here, before the next line moves it away.
    index.emplace(states, id);
    configurations.push_back(std::move(states));
    return id;
  }

  std::uint32_t step(std::uint32_t config, std::uint8_t byte) {
    std::int32_t& cell = cells[std::size_t{config} * 256 + byte];
    if (cell == kNotComputed) {
      ++transition_misses;
      automata::lexer::StateSet next;
      const automata::lexer::StateSet from = configurations[config];
      automata::lexer::step_states_into(*lexer, from, byte, next, scratch);
      const std::uint32_t id = intern(std::move(next));
      // `cells` may have grown: take the cell afresh.
      cells[std::size_t{config} * 256 + byte] = id == NO_STATE ? kDead : static_cast<std::int32_t>(id);
      return id;
    }
    return cell == kDead ? NO_STATE : static_cast<std::uint32_t>(cell);
  }
};

// Ranks 4, 5, 5, 7 give {4, 5} and {7, 7}. The max keeps a repeated or smaller rank from shrinking
// the last run.
void append_rank(std::vector<RankRange>& ranges, std::uint32_t rank) {
  if (!ranges.empty() && rank <= ranges.back().second + 1) {
    ranges.back().second = std::max(ranges.back().second, rank);
    return;
  }
  ranges.push_back({rank, rank});
}

}  // namespace

// Gives nullopt for an empty vocabulary or when two_state_terminal_dwa yields none; too many
// configurations end in a compilation error.
std::optional<L1TerminalAssembly> build_powerset_trie_terminal_dwa(const automata::lexer::DFA& lexer,
                                                                   const OrderedVocab& vocab, ClassMap& state_classes,
                                                                   std::uint32_t terminal_count,
                                                                   std::span<const std::uint8_t> relevant) {
  L1TerminalAssembly out;
  const auto& entries = *vocab.entries;
  // Has to precede the walk, whose last rank, entries.size() - 1, would wrap around for an empty
  // vocabulary.
  if (entries.empty()) return std::nullopt;
  L1Clock::time_point mark = L1Clock::now();
  auto lap = [&] {
    const double ms = l1_ms_since(mark);
    mark = L1Clock::now();
    return ms;
  };
  std::uint64_t unique_strings = 0;
  // Equal bytes are neighbours in rank order, so comparing with the previous entry is enough: a,
  // a, b counts two strings, leaving one alias.
  for (std::size_t r = 0; r < entries.size(); ++r) unique_strings += r == 0 || entries[r].bytes != entries[r - 1].bytes;
  out.vocab_tree_build_ms = lap();

  PowersetTrieContext context{&lexer, relevant};
  // The order of this map ties the later steps together: its m-th configuration is roots[m] and
  // owns accepted[m], so the map must not change after roots is filled.
  absl::btree_map<std::uint32_t, std::vector<std::uint32_t>> tsids_of_config;
  const std::uint32_t raw_tsids = state_classes.class_count();
  for (std::uint32_t t = 0; t < raw_tsids; ++t) {
    const std::uint32_t rep = state_classes.representatives[t];
    if (rep == UNMAPPED) continue;
    if (rep >= lexer.state_count()) internal_stop("L1 TSID representative beyond the lexer states");
    const std::uint32_t one[] = {rep};
    const std::uint32_t config = context.intern(automata::lexer::epsilon_closure(lexer, one));
    if (config != NO_STATE) tsids_of_config[config].push_back(t);
  }
  out.state_seed_ms = lap();

  std::vector<std::uint32_t> roots;
  for (const auto& [config, tsids] : tsids_of_config) roots.push_back(config);
  // Per root: accepted ranks per terminal.
  std::vector<absl::btree_map<std::uint32_t, std::vector<RankRange>>> accepted(roots.size());
  std::uint64_t node_visits = 0;
  walk_sorted_suffixes(
      entries, 0, static_cast<std::uint32_t>(entries.size() - 1), 0, roots,
      [&](std::uint32_t config, std::uint8_t byte) {
        ++node_visits;
        return context.step(config, byte);
      },
      [&](std::uint32_t rank, std::size_t m, std::uint32_t config) {
        if (config == NO_STATE) return;
        // The configuration is the one reached at the end of the token, and what is recorded is
        // its rank, not its token id.
        for (std::uint32_t t : context.accepting[config]) append_rank(accepted[m][t], rank);
      });
  std::vector<WeightRow> rows(terminal_count);
  std::uint64_t profile_entries = 0;
  std::size_t m = 0;
  for (const auto& [config, tsids] : tsids_of_config) {
    for (const auto& [t, ranges] : accepted[m]) {
      if (t >= terminal_count) internal_stop("L1 accepted terminal beyond the terminal count");
      std::optional<ds::TokenSet> set = token_set_from_ranges(ranges);
      if (!set) continue;
      profile_entries += tsids.size();
      // All classes of the group started from the same configuration, so they accept the same
      // tokens.
      for (std::uint32_t tsid : tsids) rows[t].emplace_back(tsid, *set);
    }
    ++m;
  }
  // Rows are filled configuration by configuration, which can leave classes out of order: 0 and 3
  // on one configuration and 1 on the next arrive as 0, 3, 1. A class has one start configuration
  // and so occurs at most once per row.
  for (WeightRow& row : rows)
    std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const double traversal_ms = lap();
  if (compile_profiling_enabled())
    platform::profile_line(
        "l1_nfa_powerset_trie",
        "raw_tsids=" + std::to_string(raw_tsids) + " start_configs=" + std::to_string(roots.size()) +
            " configs=" + std::to_string(context.configurations.size()) +
            " transition_misses=" + std::to_string(context.transition_misses) +
            " node_visits=" + std::to_string(node_visits) + " profile_entries=" + std::to_string(profile_entries) +
            " unique_token_strings=" + std::to_string(unique_strings) +
            " token_aliases=" + std::to_string(entries.size() - unique_strings) +
            " tree_build_ms=" + platform::format_ms(out.vocab_tree_build_ms) +
            " state_seed_ms=" + platform::format_ms(out.state_seed_ms) +
            " traversal_ms=" + platform::format_ms(traversal_ms));
  // Restarts the clock so that writing the profile line does not count as merge time.
  mark = L1Clock::now();
  out.tsid_profile_merge_before = raw_tsids;
  out.tsid_profile_merge_after = merge_tsid_profiles(state_classes, rows);
  out.tsid_profile_merge_ms = lap();

  std::vector<std::pair<std::vector<std::uint32_t>, automata::Weight>> weights;
  for (std::uint32_t t = 0; t < terminal_count; ++t) {
    if (rows[t].empty()) continue;
    automata::Weight w = ds::weight_from_tsid_token_sets(rows[t]);
    // Terminals whose row or weight is empty are left out, so the DWA gets only terminals that
    // some token reaches.
    if (!ds::weight_has_no_entries(w)) weights.push_back({{t}, std::move(w)});
  }
  std::optional<automata::Dwa> dwa = two_state_terminal_dwa(weights);
  const double dwa_ms = lap();
  if (!dwa) return std::nullopt;
  out.dwa = std::move(*dwa);
  out.vocab_tree_traversal_ms = traversal_ms;
  out.direct_terminal_dwa_ms = traversal_ms + out.tsid_profile_merge_ms + dwa_ms;
  return out;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
