/*
 * Turns a merge map into a layout by counting how often two groups occur together and then looking
 * for a line order with heavy neighbours. The two entry points that take weights fill a dense
 * symmetric table through add_pairs; search_group_layout cuts it into connected components, passes
 * each to a path solver in local indices, and joins the results; the order is then composed with
 * the merge map. The exact solver is either a table over subsets or BranchAndBound, which starts
 * from a heuristic path and spends one node budget over all its starts.
 */
#include "compiler/stages/mapped_artifact/compaction/exact_layout.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "compiler/stages/mapped_artifact/compaction/default_layout.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"
#include "platform/diagnostics.hpp"

namespace quarvel::compiler::stages::mapped_artifact::compaction {
namespace {

// Marks a subset state without a predecessor; the walk back in order_component_by_subsets stops
// there.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Adds 1 to every pair of a sorted, repeat-free group list.
void add_pairs(std::vector<std::uint64_t>& table, std::size_t n, const std::vector<std::size_t>& groups) {
  for (std::size_t j = 0; j < groups.size(); ++j)
    for (std::size_t l = j + 1; l < groups.size(); ++l) {
      // Both halves are written because the table is read with the two groups in either order: for
      // n = 4, groups {1, 3} raise entries 7 and 13. A repeated group would count on the diagonal,
      // hence the repeat-free list.
      ++table[groups[j] * n + groups[l]];
      ++table[groups[l] * n + groups[j]];
    }
}

// The limit of 2^26 entries admits n up to 8192, a table of 512 MiB at 8 bytes per entry.
bool pair_table_fits(std::size_t n) { return static_cast<std::uint64_t>(n) * n <= kMaxPairTableEntries; }

// Depth-first branch and bound on an explicit stack (component sizes are
// unbounded, the thread stack is not).
class BranchAndBound {
 public:
  // The table is held by reference and must outlive the search. The score must be that of the
  // incumbent, since pruning compares against it from the first node on.
  BranchAndBound(const ComponentTable& t, Path incumbent, std::uint64_t score)
      : t_(t), placed_(t.k, 0), best_(std::move(incumbent)), best_score_(score) {}

  Path run(std::span<const std::size_t> starts) {
    for (std::size_t s : starts) {
      // nodes_ is not reset between starts, so the budget covers the whole run and later starts
      // may not be tried at all.
      if (nodes_ >= kMaxBranchAndBoundNodes) break;
      placed_[s] = 1;
      path_.assign(1, s);
      if (enter(0)) search();
      // A search stopped by the budget leaves frames and marks behind, and even a finished one
      // leaves its start group marked. Both must go before the next start.
      stack_.clear();
      std::fill(placed_.begin(), placed_.end(), 0);
    }
    return std::move(best_);
  }

 private:
  // One open node: the groups free when it was entered, the next one to try, and the score of the
  // path up to it. Between steps of search, stack_[d] belongs to the group at path_[d].
  struct Frame {
    std::vector<std::size_t> candidates;
    std::size_t next = 0;
    std::uint64_t score = 0;
  };

  // Visits the node of the current path; true when it pushed a frame.
  bool enter(std::uint64_t score) {
    ++nodes_;
    if (path_.size() == t_.k) {
      if (path_preferred(path_, score, best_, best_score_)) {
        best_ = path_;
        best_score_ = score;
      }
      return false;
    }
    const std::size_t a = path_.back();
    const std::uint64_t bound = path_upper_bound(t_, placed_, a);
    // The sum saturates, because a wrapped value would look small and prune a branch that may hold
    // the best path.
    const std::uint64_t reach = bound > std::numeric_limits<std::uint64_t>::max() - score
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : score + bound;
    // The comparison is strict, so a branch that can only tie is still followed and path_preferred
    // gets to judge paths of equal score.
    if (reach < best_score_) return false;
    Frame f;
    f.score = score;
    for (std::size_t c = 0; c < t_.k; ++c)
      if (!placed_[c]) f.candidates.push_back(c);
    sort_by_affinity(t_, a, f.candidates);
    stack_.push_back(std::move(f));
    return true;
  }

  void search() {
    while (!stack_.empty() && nodes_ < kMaxBranchAndBoundNodes) {
      Frame& top = stack_.back();
      if (top.next == top.candidates.size()) {
        stack_.pop_back();
        // The exhausted node's group leaves the path so that its parent can try the next one. The
        // start group has no parent frame; run clears it.
        if (!stack_.empty()) undo();
        continue;
      }
      const std::size_t c = top.candidates[top.next++];
      // The score is taken from the frame before enter is called: enter may grow stack_ and leave
      // `top` dangling.
      const std::uint64_t score = top.score + t_.at(path_.back(), c);
      placed_[c] = 1;
      path_.push_back(c);
      // No frame was pushed (complete path or pruned), so nothing would later pop this group; it
      // is taken back here.
      if (!enter(score)) undo();
    }
  }

  void undo() {
    placed_[path_.back()] = 0;
    path_.pop_back();
  }

  const ComponentTable& t_;
  std::vector<std::uint8_t> placed_;
  Path path_;
  std::vector<Frame> stack_;
  Path best_;
  std::uint64_t best_score_;
  std::uint64_t nodes_ = 0;
};

}  // namespace

std::uint64_t exact_component_group_limit() {
  // Unset, invalid or zero values fall back to 20. The static keeps the first answer, so later
  // changes of the setting have no effect.
  static const std::uint64_t limit = [] {
    const std::optional<std::string> text = platform::read_setting("QUARVEL_GLOBALLY_EXACT_MAX_COMPONENT_GROUPS");
    if (!text || !platform::is_valid_utf8(*text)) return std::uint64_t{20};
    const std::optional<std::uint64_t> value = platform::parse_unsigned_decimal(*text);
    return value && *value != 0 ? *value : std::uint64_t{20};
  }();
  return limit;
}

// k <= 63 is tested before the shift, which would be undefined from 64 on. Dividing the limit
// avoids overflow in k * 2^k: for k = 20, 1048576 is within 2^25 / 20 = 1677721.
bool subset_program_fits(std::size_t k, std::uint64_t limit) {
  return k <= limit && k <= 63 && (std::uint64_t{1} << k) <= kMaxSubsetEntries / k;
}

// State mask * k + last holds the best score of a path that visits exactly the groups in mask and
// ends at last. With k = 3, extending mask 0b011 ending at 1 by group 2 goes from state 10 to
// state 23.
Path order_component_by_subsets(const ComponentTable& t) {
  const std::size_t k = t.k;
  const std::size_t full = (std::size_t{1} << k) - 1;
  std::vector<std::uint64_t> value((full + 1) * k, 0);
  std::vector<std::uint8_t> reached((full + 1) * k, 0);
  std::vector<std::size_t> pred((full + 1) * k, kNone);
  for (std::size_t c = 0; c < k; ++c) reached[(std::size_t{1} << c) * k + c] = 1;
  // Ascending masks suffice: adding a group makes the mask larger, so a state is final before it
  // is extended.
  for (std::size_t mask = 1; mask <= full; ++mask)
    for (std::size_t last = 0; last < k; ++last) {
      if (!reached[mask * k + last]) continue;
      for (std::size_t c = 0; c < k; ++c) {
        if (mask & (std::size_t{1} << c)) continue;
        const std::uint64_t candidate = value[mask * k + last] + t.at(last, c);
        const std::size_t target = (mask | (std::size_t{1} << c)) * k + c;
        if (!reached[target] || candidate > value[target] || (candidate == value[target] && last < pred[target])) {
          reached[target] = 1;
          value[target] = candidate;
          pred[target] = last;
        }
      }
    }
  std::size_t end = 0;
  // Only a strictly higher score moves the end, so ties keep the smallest last group.
  for (std::size_t c = 1; c < k; ++c)
    if (value[full * k + c] > value[full * k + end]) end = c;
  Path path{end};
  std::size_t mask = full, at = end;
  // Each step removes the current end from the mask and moves to its predecessor, which yields the
  // path back to front.
  while (pred[mask * k + at] != kNone) {
    const std::size_t before = pred[mask * k + at];
    mask &= ~(std::size_t{1} << at);
    at = before;
    path.push_back(at);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

Path order_component_by_branch_and_bound(const ComponentTable& t) {
  Path incumbent = greedy_path_multistart(t);
  two_opt_improve(t, incumbent);
  relocate_improve(t, incumbent);
  const std::uint64_t score = path_score(t, incumbent);
  const std::uint64_t bound = path_upper_bound(t, std::vector<std::uint8_t>(t.k, 0), std::nullopt);
  platform::profile_linef("globally_exact_compaction_bnb", "groups=%zu incumbent_score=%llu initial_upper_bound=%llu",
               t.k, static_cast<unsigned long long>(score), static_cast<unsigned long long>(bound));
  // An incumbent that already meets the upper bound cannot be beaten on score, so the search is
  // skipped.
  if (score == bound) {
    platform::profile_linef("globally_exact_compaction_bnb", "groups=%zu proven=upper_bound_tight", t.k);
    return incumbent;
  }
  return BranchAndBound(t, std::move(incumbent), score).run(strength_order(t));
}

Path order_component_exactly(const ComponentTable& t, std::string_view dimension) {
  const std::uint64_t limit = exact_component_group_limit();
  if (subset_program_fits(t.k, limit)) return order_component_by_subsets(t);
  platform::profile_linef("globally_exact_compaction",
               "dimension=%.*s component_groups=%zu dp_limit=%llu "
               "using=branch_and_bound_exact",
               static_cast<int>(dimension.size()), dimension.data(), t.k, static_cast<unsigned long long>(limit));
  return order_component_by_branch_and_bound(t);
}

std::vector<std::size_t> search_group_layout(const std::vector<std::uint64_t>& table, std::size_t n,
                                             std::string_view dimension) {
  std::vector<std::uint8_t> visited(n, 0);
  std::vector<std::size_t> order;
  order.reserve(n);
  // Scanning groups in ascending order finds components by smallest member.
  for (std::size_t i = 0; i < n; ++i) {
    if (visited[i]) continue;
    visited[i] = 1;
    std::vector<std::size_t> stack{i}, members;
    while (!stack.empty()) {
      const std::size_t m = stack.back();
      stack.pop_back();
      members.push_back(m);
      for (std::size_t j = 0; j < n; ++j)
        if (!visited[j] && table[m * n + j] != 0) {
          // Marking on push, not on pop, keeps a group from entering the stack twice.
          visited[j] = 1;
          stack.push_back(j);
        }
    }
    // Sorted members make local indices ascend with group ids, so a solver's preference for a
    // smaller index is also one for the smaller group.
    std::sort(members.begin(), members.end());
    const std::size_t k = members.size();
    if (k == 1) {
      order.push_back(members[0]);
      continue;
    }
    std::vector<std::uint64_t> s(k * k);
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t b = 0; b < k; ++b) s[a * k + b] = table[members[a] * n + members[b]];
    const ComponentTable t = component_table(std::move(s), k);
    const Path path = env_switch("QUARVEL_ALMOST_OPTIMAL_COMPACTION") ? order_component_almost_optimal(t, dimension)
                                                                      : order_component_exactly(t, dimension);
    for (std::size_t p : path) order.push_back(members[p]);
  }
  return order;
}

Remap order_token_classes_by_search(std::span<const Weight> weights, Remap merge, std::size_t n) {
  if (n < 2) return merge;
  if (!pair_table_fits(n)) return order_token_classes_by_minhash(weights, std::move(merge), n);
  const std::vector<RangeSet> images = distinct_token_set_images(weights, merge);
  if (images.empty()) return merge;
  std::vector<std::uint64_t> table(n * n, 0);
  std::vector<std::size_t> groups;
  for (const RangeSet& image : images) {
    groups.clear();
    // Image ranges are ascending and disjoint, so the list comes out sorted and free of repeats as
    // add_pairs needs.
    for (const ds::TokenRange& r : image.ranges())
      for (std::uint64_t g = r.start; g <= std::min<std::uint64_t>(r.end, n - 1); ++g) groups.push_back(g);
    add_pairs(table, n, groups);
  }
  return compose_order_with_merge(std::move(merge), search_group_layout(table, n, "token"));
}

Remap order_tsid_classes_by_search(std::span<const Weight> weights, Remap merge, std::size_t n,
                                   std::uint32_t token_count) {
  if (n < 2) return merge;
  if (!pair_table_fits(n)) return order_tsid_classes_by_minhash(weights, std::move(merge), n, token_count);
  // Token ids stay as they are; only the TSID merge is applied, so the entries below carry group
  // numbers as their start and end.
  Remap identity(token_count);
  std::iota(identity.begin(), identity.end(), 0u);
  const std::vector<Weight> remapped = remap_weight_list(weights, merge, identity);
  if (remapped.empty()) return merge;
  std::vector<std::uint64_t> table(n * n, 0);
  for (const Weight& w : remapped) {
    if (skipped_weight(w)) continue;
    // Interned sets: identity is content. Lists are visited in first-seen
    // order so that nothing depends on the map's iteration.
    platform::FlatHashMap<const RangeSet*, std::size_t> list_of;
    std::vector<std::vector<std::size_t>> lists;
    for (const ds::WeightEntry& e : w->entries()) {
      auto [it, inserted] = list_of.try_emplace(e.tokens.get(), lists.size());
      if (inserted) lists.emplace_back();
      // A start beyond the last group is clamped to n, above any possible hi, which leaves the
      // loop empty.
      const std::uint64_t lo = std::min<std::uint64_t>(e.start, n), hi = std::min<std::uint64_t>(e.end, n - 1);
      for (std::uint64_t g = lo; g <= hi; ++g) lists[it->second].push_back(g);
    }
    for (std::vector<std::size_t>& list : lists) {
      // One token set can sit in several entries of a weight, so its groups are put in order and
      // repeats dropped before pairs are counted.
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      add_pairs(table, n, list);
    }
  }
  return compose_order_with_merge(std::move(merge), search_group_layout(table, n, "TSID"));
}

}  // namespace quarvel::compiler::stages::mapped_artifact::compaction
