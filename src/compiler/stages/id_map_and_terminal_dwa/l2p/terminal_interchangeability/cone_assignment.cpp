/*
 * Looks for a swap of two cones' states that acts like the exchange of two terminals.
 * search_cone_assignment pairs left with right states level by level and hands each complete
 * assignment to verify_complete_assignment, which builds the inverse and tests the listed states
 * through step_commutes. Steps that leave the cones are settled by equivalent_outside, from the
 * class table once it exists and otherwise by a walk over configuration pairs. The memo, the table
 * and its step counter belong to the caller, so work done in a failed search still serves later
 * ones.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_assignment.hpp"

#include <algorithm>
#include <deque>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/internal/checked_tables.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transposition.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using ConfigurationPair = std::pair<std::uint32_t, std::uint32_t>;

// The equivalence is symmetric, so (7,3) and (3,7) share the entry (3,7).
ConfigurationPair memo_key(std::uint32_t x, std::uint32_t y) { return {std::min(x, y), std::max(x, y)}; }

std::uint32_t restricted_pair_of(const TiCharacterization& ch, std::uint32_t configuration) {
  return ti_at(*ch.restricted_pair_by_config, configuration);
}

bool in_domain(const ConeSearchInput& input, std::uint32_t configuration) {
  return input.left_index.contains(configuration) || input.right_index.contains(configuration) ||
         input.common_state_set.contains(configuration);
}

// Equal restricted pairs at the ends of every nonempty byte string from v
// and from u: one class of the table once it exists; before, a walk whose
// pairs the memo remembers.
bool equivalent_outside(const ConeSearchInput& input, std::uint32_t v, std::uint32_t u) {
  const TiCharacterization& ch = *input.characterization;
  const TiTopology& topology = *ch.topology;
  ContinuationTable* table = input.continuation_table;
  // Without an explicit budget, a topology of 1000 edges switches to the table once 1001 steps
  // have been walked. The counter is tested only between walks, so a single walk may run well past
  // the budget.
  if (table != nullptr && !table->classes && table->characterization != nullptr &&
      table->walked_steps >= table->walk_budget.value_or(std::uint64_t{topology.sparse_edges()} + 1)) {
    table->classes = outside_classes(*table->characterization);
  }
  if (table != nullptr && table->classes) return ti_at(*table->classes, v) == ti_at(*table->classes, u);
  ConeEquivalenceMemo& memo = *input.pair_memo;
  const ConfigurationPair start = memo_key(v, u);
  if (const auto it = memo.find(start); it != memo.end()) return it->second;
  absl::flat_hash_set<ConfigurationPair> visited;
  std::uint64_t walked = 0;
  // The restricted pairs of v and u themselves are not compared here, only those of their
  // successors; step_commutes compares the two starting ones under the exchange.
  std::deque<ConfigurationPair> queue{{v, u}};
  bool failed = false;
  while (!queue.empty() && !failed) {
    const auto [x, y] = queue.front();
    queue.pop_front();
    if (x == y) continue;
    const ConfigurationPair key = memo_key(x, y);
    // A pair met again is not expanded twice, which ends the walk on cycles. Treating it as equal
    // is sound because the answer is positive only if the whole walk finds no difference.
    if (!visited.insert(key).second) continue;
    if (const auto it = memo.find(key); it != memo.end()) {
      if (it->second) continue;
      failed = true;
      break;
    }
    failed = !for_each_joint_step(topology, x, y, [&](std::uint8_t, std::uint32_t nx, std::uint32_t ny) {
      ++walked;
      if (restricted_pair_of(ch, nx) != restricted_pair_of(ch, ny)) return false;
      if (nx != ny) queue.emplace_back(nx, ny);
      return true;
    });
  }
  if (table != nullptr) table->walked_steps += walked;
  // Only the start is known to differ. If (1,2) leads to (3,4) and (5,6) and the difference lies
  // behind (5,6), nothing has been shown about (3,4), so the other visited pairs are not recorded.
  if (failed) {
    memo[start] = false;
    return false;
  }
  // The walk ended without a difference, so everything reachable from each visited pair was
  // covered too, by this walk or by a positive memo entry.
  for (const ConfigurationPair& key : visited) memo[key] = true;
  memo[start] = true;
  return true;
}

// For every byte, the successor v of s and the successor u of its image must correspond as well.
// If the swap pairs left state 4 with right state 9 and 4 steps to itself on a byte, 9 must step
// to itself on that byte.
bool step_commutes(const ConeSearchInput& input, std::span<const std::uint64_t> assignment,
                   std::span<const std::uint64_t> inverse, std::uint32_t s) {
  const TiCharacterization& ch = *input.characterization;
  const TiTopology& topology = *ch.topology;
  const std::uint32_t image = cone_transposition_image(input, assignment, inverse, s);
  // Where neither has an edge both step into the dead configuration, which
  // lies outside the domain and shows the empty pair: nothing to test.
  return for_each_joint_step(topology, s, image, [&](std::uint8_t, std::uint32_t v, std::uint32_t u) {
    if (in_domain(input, v)) {
      if (cone_transposition_image(input, assignment, inverse, v) != u) return false;
    } else {
      // The swap maps the domain onto itself and fixes everything else, so a successor outside may
      // not face one inside. Two different outside successors are accepted only if no continuation
      // tells them apart.
      if (in_domain(input, u)) return false;
      if (u != v && !equivalent_outside(input, v, u)) return false;
    }
    return transposed_signatures_match(ch, restricted_pair_of(ch, v), restricted_pair_of(ch, u), input.terminal_a,
                                       input.terminal_b);
  });
}

bool verify_complete_assignment(std::span<const std::uint64_t> assignment, ConeSearchInput& input) {
  const std::uint64_t r_count = input.right_count;
  // Building the inverse also checks the assignment: an unassigned entry is NO_CONE_ASSIGNMENT and
  // fails the range test, and a right index used twice finds its slot taken. {2,0,1} gives the
  // inverse {1,2,0}.
  std::vector<std::uint64_t> inverse(r_count, NO_CONE_ASSIGNMENT);
  for (std::uint64_t i = 0; i < assignment.size(); ++i) {
    const std::uint64_t r = assignment[i];
    if (r >= r_count || inverse[r] != NO_CONE_ASSIGNMENT) return false;
    inverse[r] = i;
  }
  const std::uint32_t start = input.characterization->topology->start_config;
  if (cone_transposition_image(input, assignment, inverse, start) != start) return false;
  // The common states need the test although the swap fixes them: s and its image coincide, so v
  // equals u, and an edge from a common state into a state that the swap moves rejects the
  // assignment.
  for (const std::vector<std::uint32_t>* states : {&input.left_states, &input.right_states, &input.common_states}) {
    for (const std::uint32_t s : *states) {
      if (!step_commutes(input, assignment, inverse, s)) return false;
    }
  }
  input.assignment.emplace(assignment.begin(), assignment.end());
  return true;
}

std::uint64_t left_at(std::span<const std::uint64_t> order, std::uint64_t level, std::uint64_t assignments) {
  const std::uint64_t i = ti_at(order, level);
  if (i >= assignments) ti_index_stop(i, assignments);
  return i;
}

}  // namespace

std::vector<std::uint32_t> outside_classes(TiCharacterization& ch) {
  SupportPartition partition = refine_support_partition_in_place(ch);
  // Copied out first, because the partition may be moved into the characterization below.
  std::vector<std::uint32_t> classes = partition.class_of_configuration;
  // Without an earlier round's quotient the support quotient is built from
  // this very partition.
  if (!ch.fine_support_quotient) {
    ch.in_place_support_partition = std::make_shared<const SupportPartition>(std::move(partition));
  }
  return classes;
}

bool search_cone_assignment(std::uint64_t depth, std::span<const std::uint64_t> order,
                            std::span<const std::vector<std::uint64_t>> candidates,
                            std::span<std::uint64_t> assignment, std::span<std::uint8_t> used,
                            ConeSearchInput& input) {
  if (input.characterization == nullptr || input.pair_memo == nullptr) {
    internal_stop("cone search needs its characterization and equivalence memo");
  }
  if (depth > order.size()) ti_index_stop(depth, order.size());
  // The next candidate position to try at each level above `depth`; the
  // levels of the recursive formulation, kept off the thread's stack.
  std::vector<std::size_t> cursor(order.size() - depth + 1, 0);
  std::uint64_t level = depth;
  const auto undo = [&](std::uint64_t at_level) {
    // The flag is found through the assignment, so it has to be cleared before the assignment is.
    const std::uint64_t i = left_at(order, at_level, assignment.size());
    used[assignment[i]] = 0;
    assignment[i] = NO_CONE_ASSIGNMENT;
  };
  // With candidates {0,1} for left 0 and {0} for left 1, level 0 takes right 0, level 1 finds it
  // used and backs up, level 0 takes right 1, and level 1 starts its list again and takes right 0.
  while (true) {
    if (level == order.size()) {
      if (verify_complete_assignment(assignment, input)) return true;
      // Nothing was placed by this call when the start depth is already the full level, so there
      // is nothing to undo. Otherwise the last placement is withdrawn, and its cursor already
      // points at the next candidate.
      if (level == depth) return false;
      undo(--level);
      continue;
    }
    const std::uint64_t i = left_at(order, level, assignment.size());
    const std::vector<std::uint64_t>& list = ti_at(candidates, i);
    std::size_t& next = cursor[level - depth];
    bool placed = false;
    while (next < list.size()) {
      const std::uint64_t r = list[next++];
      const std::uint64_t rights = std::min<std::uint64_t>(input.right_count, used.size());
      if (r >= rights) ti_index_stop(r, rights);
      if (used[r] != 0) continue;
      assignment[i] = r;
      used[r] = 1;
      placed = true;
      break;
    }
    if (placed) {
      // The deeper level must start over under the new prefix, since a right state that was in use
      // before may be free now.
      cursor[++level - depth] = 0;
      continue;
    }
    if (level == depth) return false;
    undo(--level);
  }
}

// The inverse must be filled before a right state is asked for. With 2 left and 3 right states one
// inverse entry stays empty, and asking for that right state ends in the stop below.
std::uint32_t cone_transposition_image(const ConeSearchInput& input, std::span<const std::uint64_t> assignment,
                                       std::span<const std::uint64_t> inverse, std::uint32_t configuration) {
  if (const auto it = input.left_index.find(configuration); it != input.left_index.end()) {
    return ti_at(input.right_states, ti_at(assignment, it->second));
  }
  if (const auto it = input.right_index.find(configuration); it != input.right_index.end()) {
    const std::uint64_t left = ti_at(inverse, it->second);
    if (left == NO_CONE_ASSIGNMENT) internal_stop("cone transposition asked of an unassigned right state");
    return ti_at(input.left_states, left);
  }
  return configuration;
}

// x and y are restricted pair ids, not configurations. Finals and futures are compared separately,
// so a terminal that is final on one side cannot match one that is only future on the other. With
// a = 2 and b = 5, finals {1,2} match {1,5}.
bool transposed_signatures_match(const TiCharacterization& ch, std::uint32_t x, std::uint32_t y, std::uint32_t a,
                                 std::uint32_t b) {
  const OutputPair& from = ti_at(*ch.restricted_output_pairs, x);
  const OutputPair& to = ti_at(*ch.restricted_output_pairs, y);
  return equal_after_exchange(from.finals, to.finals, a, b) && equal_after_exchange(from.futures, to.futures, a, b);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
