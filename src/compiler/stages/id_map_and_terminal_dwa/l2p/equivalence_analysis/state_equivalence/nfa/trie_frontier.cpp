/*
 * Finds which configurations a token trie reaches from given starts. ConfigurationStepper turns a
 * configuration id and a byte into the next id and remembers the answer, and the walks feed those
 * ids back in along the trie edges. The frontier walk keeps a slice of ids per node and the
 * depth-first walk a set of visited pairs, both under an optional budget. Configurations must be
 * interned through the stepper before they are stepped, because that gives them a row in the memo.
 * The restarting walk takes its step as a callback and has no budget.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/trie_frontier.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > MAX_U64 - b ? MAX_U64 : a + b; }

void sort_unique_states(std::vector<std::uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

std::string debug_text(const TokenBoundedAnalysisWork& work) {
  return "TokenBoundedAnalysisWork { configurations: " + std::to_string(work.configurations) +
         ", trie_visits: " + std::to_string(work.trie_visits) + " }";
}

// Keeps references to the DFA and the closure table and a view of the raw table, so all three must
// outlive the stepper.
ConfigurationStepper::ConfigurationStepper(const automata::lexer::DFA& dfa_,
                                           const automata::lexer::EpsilonClosureTable& closures_,
                                           std::span<const std::uint32_t> raw_table_,
                                           std::optional<std::vector<std::uint8_t>> active_mask_)
    : dfa(dfa_), closures(closures_), raw_table(raw_table_), active_mask(std::move(active_mask_)) {
  stamps.assign(dfa.state_count(), 0);
}

// Each configuration owns 256 memo cells starting at id * 256. Growing keeps the existing rows,
// and new cells start as uncomputed with NO_TARGET.
std::uint32_t ConfigurationStepper::intern(Configuration configuration) {
  const std::uint32_t id = interner.intern(std::move(configuration));
  const std::size_t cells = interner.size() * 256;
  if (transitions.size() < cells) {
    transitions.resize(cells, NO_TARGET);
    computed.resize(cells, 0);
  }
  return id;
}

// The raw table has 256 cells per state, so state 2 on byte 10 reads cell 522, and a cell past its
// end stops. Without a table, a state past the DFA's end just has no move.
std::uint32_t ConfigurationStepper::raw_target(std::uint32_t state, std::uint8_t byte) const {
  if (!raw_table.empty()) {
    const std::size_t at = std::size_t{state} * 256 + byte;
    if (at >= raw_table.size()) nfa_index_out_of_range(at, raw_table.size());
    return raw_table[at];
  }
  if (state >= dfa.states.size()) return NO_TARGET;
  return dfa.states[state].target_on(byte);
}

Configuration ConfigurationStepper::filtered_closure(std::uint32_t state) const {
  Configuration out;
  for (std::uint32_t x : closures.closure(state))
    if (active(x)) out.push_back(x);
  return out;
}

std::uint32_t ConfigurationStepper::step(std::uint32_t c, std::uint8_t byte,
                                         std::span<const std::uint32_t> seed_starts) {
  const std::size_t p = std::size_t{c} * 256 + byte;
  if (computed[p]) return transitions[p];
  // Marked before the work, so the early NO_TARGET returns below are memoised too: the cell
  // already holds that value from intern.
  computed[p] = 1;
  const Configuration& members = interner.configurations()[c];
  // One member means one raw target, whose seeded configuration can replace the closure union. The
  // memo key leaves out the seeds, so they must agree with what the union would give, and they
  // need an entry for every raw target.
  if (!seed_starts.empty() && members.size() == 1) {
    const std::uint32_t t = raw_target(members[0], byte);
    if (t == NO_TARGET) return NO_TARGET;
    if (seed_starts[t] != NO_TARGET) return transitions[p] = seed_starts[t];
  }
  // A new stamp marks the states collected for this union without clearing the array, so
  // overlapping closures add a state once.
  advance_stamp(stamps, stamp);
  scratch.clear();
  for (std::uint32_t s : members) {
    const std::uint32_t t = raw_target(s, byte);
    if (t == NO_TARGET) continue;
    for (std::uint32_t x : closures.closure(t)) {
      if (!active(x) || stamps[x] == stamp) continue;
      stamps[x] = stamp;
      scratch.push_back(x);
    }
  }
  if (scratch.empty()) return NO_TARGET;
  // Sorting gives equal sets one member order, whatever order the closures came in, so they intern
  // to one id.
  std::sort(scratch.begin(), scratch.end());
  const std::uint32_t id = intern(Configuration(scratch.begin(), scratch.end()));
  transitions[p] = id;
  return id;
}

// A node's configurations are the slice of flat given by its offset and count. Its single parent
// has a smaller index, so the slice is complete before the loop reaches the node. Starts are
// copied as given, so a repeated start counts as another visit.
TrieWalkResult expand_trie_frontier(ConfigurationStepper& stepper, std::span<const std::uint32_t> starts,
                                    const TokenTrie& trie, std::span<const std::uint32_t> seed_starts,
                                    const TokenBoundedAnalysisBudget* budget, std::uint64_t visit_offset) {
  if (starts.empty() || trie.node_count() == 0) return std::uint64_t{0};
  const std::size_t nodes = trie.node_count();
  std::vector<std::uint64_t> offset(nodes, 0);
  std::vector<std::uint32_t> count(nodes, 0);
  std::vector<std::uint32_t> flat(starts.begin(), starts.end());
  count[0] = static_cast<std::uint32_t>(starts.size());
  std::vector<std::uint32_t> stamps(std::max<std::size_t>(stepper.configuration_count(), 1), 0);
  std::uint32_t stamp = 0;
  std::uint64_t visits = 0;
  std::array<std::uint16_t, 256> root_edge_of{};
  std::vector<std::vector<std::uint32_t>> root_lists;

  for (std::size_t p = 0; p < nodes; ++p) {
    const std::uint32_t k = count[p];
    if (k == 0) continue;
    if (budget) {
      // Charged before the node is expanded: with a limit of 100, an offset of 40, 50 visits so
      // far and k = 11, the sum 101 stops the walk and 101 is reported.
      if (saturating_add(saturating_add(visit_offset, visits), k) > budget->max_trie_visits)
        return TokenBoundedAnalysisWork{stepper.configuration_count(), saturating_add(budget->max_trie_visits, 1)};
      if (stepper.configuration_count() > budget->max_configurations)
        return TokenBoundedAnalysisWork{stepper.configuration_count(), visit_offset + visits};
    }
    visits += k;
    const std::vector<TrieEdge>& edges = trie.edges[p];
    if (p == 0 && !seed_starts.empty() && edges.size() >= 2) {
      // A single-state configuration only tries the bytes its raw state
      // moves on, instead of every root edge.
      root_edge_of.fill(0xFFFF);
      for (std::size_t e = 0; e < edges.size(); ++e) root_edge_of[edges[e].byte] = static_cast<std::uint16_t>(e);
      // This branch goes configuration by configuration, so the results of one edge arrive
      // scattered. Collecting them per edge still lets each child get one contiguous slice of
      // flat.
      root_lists.assign(edges.size(), {});
      for (std::uint32_t i = 0; i < k; ++i) {
        const std::uint32_t a = flat[offset[0] + i];
        const Configuration& members = stepper.interner.configurations()[a];
        if (members.size() == 1) {
          const std::uint32_t r = members[0];
          if (r >= stepper.dfa.states.size()) continue;
          for (const automata::lexer::DfaTransition& t : stepper.dfa.states[r].transitions) {
            const std::uint16_t e = root_edge_of[t.byte];
            if (e == 0xFFFF) continue;
            const std::uint32_t g = stepper.step(a, t.byte, {});
            if (g != NO_TARGET) root_lists[e].push_back(g);
          }
        } else {
          for (std::size_t e = 0; e < edges.size(); ++e) {
            const std::uint32_t g = stepper.step(a, edges[e].byte, seed_starts);
            if (g != NO_TARGET) root_lists[e].push_back(g);
          }
        }
      }
      for (std::size_t e = 0; e < edges.size(); ++e) {
        sort_unique_states(root_lists[e]);
        offset[edges[e].child] = flat.size();
        count[edges[e].child] = static_cast<std::uint32_t>(root_lists[e].size());
        flat.insert(flat.end(), root_lists[e].begin(), root_lists[e].end());
      }
      continue;
    }
    for (const TrieEdge& edge : edges) {
      advance_stamp(stamps, stamp);
      const std::size_t child_offset = flat.size();
      for (std::uint32_t i = 0; i < k; ++i) {
        // Read by index because the push_back below can reallocate flat.
        const std::uint32_t g = stepper.step(flat[offset[p] + i], edge.byte, seed_starts);
        if (g == NO_TARGET) continue;
        if (stamps.size() < stepper.configuration_count()) stamps.resize(stepper.configuration_count(), 0);
        if (stamps[g] == stamp) continue;
        stamps[g] = stamp;
        flat.push_back(g);
      }
      offset[edge.child] = child_offset;
      count[edge.child] = static_cast<std::uint32_t>(flat.size() - child_offset);
    }
  }
  // The check in the loop runs before a node's steps, so configurations added by the last expanded
  // node are caught here.
  if (budget && stepper.configuration_count() > budget->max_configurations)
    return TokenBoundedAnalysisWork{stepper.configuration_count(), visit_offset + visits};
  return visits;
}

namespace {

// A pair already in the set is dropped, so starts that share a VisitedPairs share the work, and
// the visit count is the size of the whole set plus the offset.
std::optional<TokenBoundedAnalysisWork> walk_pairs(ConfigurationStepper& stepper, std::uint32_t start,
                                                   const TokenTrie& trie, std::span<const std::uint32_t> seed_starts,
                                                   VisitedPairs& visited, const TokenBoundedAnalysisBudget* budget,
                                                   std::uint64_t visit_offset) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{start, 0}};
  while (!stack.empty()) {
    const auto [c, n] = stack.back();
    stack.pop_back();
    if (!visited.pairs.insert((std::uint64_t{c} << 32) | n).second) continue;
    if (budget) {
      const std::uint64_t visits = saturating_add(visit_offset, visited.pairs.size());
      // MAX_U64 is excluded because adding 1 to it would wrap to 0.
      if (budget->max_trie_visits != MAX_U64 && visits == budget->max_trie_visits + 1)
        return TokenBoundedAnalysisWork{stepper.configuration_count(), visits};
      // Tested only at multiples of 4096 visits, so the limit can be overshot in between; the test
      // after the loop covers a walk that ends there.
      if (visits % 4096 == 0 && stepper.configuration_count() > budget->max_configurations)
        return TokenBoundedAnalysisWork{stepper.configuration_count(), visits};
    }
    for (const TrieEdge& edge : trie.edges[n]) {
      const std::uint32_t d = stepper.step(c, edge.byte, seed_starts);
      if (d != NO_TARGET) stack.emplace_back(d, edge.child);
    }
  }
  if (budget && stepper.configuration_count() > budget->max_configurations)
    return TokenBoundedAnalysisWork{stepper.configuration_count(),
                                    saturating_add(visit_offset, visited.pairs.size())};
  return std::nullopt;
}

}  // namespace

// Without a budget walk_pairs has no overrun to report, so its result is dropped. The return value
// counts the pairs of earlier starts in visited too.
std::uint64_t walk_token_trie(ConfigurationStepper& stepper, std::uint32_t start, const TokenTrie& trie,
                              std::span<const std::uint32_t> seed_starts, VisitedPairs& visited) {
  walk_pairs(stepper, start, trie, seed_starts, visited, nullptr, 0);
  return visited.pairs.size();
}

std::optional<TokenBoundedAnalysisWork> walk_token_trie_bounded(ConfigurationStepper& stepper, std::uint32_t start,
                                                                const TokenTrie& trie,
                                                                std::span<const std::uint32_t> seed_starts,
                                                                VisitedPairs& visited,
                                                                const TokenBoundedAnalysisBudget& budget,
                                                                std::uint64_t visit_offset) {
  return walk_pairs(stepper, start, trie, seed_starts, visited, &budget, visit_offset);
}

// Take seed 5, restart 0 and the one token "ab". The root has 1 visit. If 5 moves to 7 on "a", the
// next node holds 7 and 0, 2 visits. If those move to 8 and 9 on "b", the last node holds 8, 9 and
// 0, 3 visits, and the result is 6.
std::uint64_t walk_trie_with_restarts(const TokenTrie& trie, std::span<const std::uint32_t> seeds,
                                      std::uint32_t restart,
                                      absl::FunctionRef<std::uint32_t(std::uint32_t, std::uint8_t)> step) {
  if (trie.node_count() == 0) return 0;
  std::vector<std::vector<std::uint32_t>> frontier(trie.node_count());
  frontier[0].assign(seeds.begin(), seeds.end());
  std::vector<std::uint32_t> stamps;
  std::uint32_t stamp = 0;
  std::uint64_t visits = 0;
  for (std::size_t node = 0; node < trie.node_count(); ++node) {
    // Moved out so that a node's list is freed once its edges are done. Nothing writes to it
    // later, since children have larger indexes.
    std::vector<std::uint32_t> from = std::move(frontier[node]);
    // Added only if the steps into this node did not already reach it, so it is neither walked nor
    // counted twice.
    if (node != 0 && std::find(from.begin(), from.end(), restart) == from.end()) from.push_back(restart);
    visits += from.size();
    for (const TrieEdge& edge : trie.edges[node]) {
      advance_stamp(stamps, stamp);
      std::vector<std::uint32_t>& into = frontier[edge.child];
      for (std::uint32_t c : from) {
        const std::uint32_t d = step(c, edge.byte);
        if (d == NO_TARGET) continue;
        if (stamps.size() <= d) stamps.resize(std::size_t{d} + 1, 0);
        if (stamps[d] == stamp) continue;
        stamps[d] = stamp;
        into.push_back(d);
      }
    }
  }
  return visits;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
