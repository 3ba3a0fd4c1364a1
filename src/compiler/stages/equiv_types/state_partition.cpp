/*
 * Derives the member lists of a state partition from its class-per-state array, and then composes,
 * renumbers, splits or checks such partitions. The constructors share one list builder and differ
 * in where the representatives come from. A composition is a plain lookup through two class arrays
 * followed by that same construction. The in-place operations must keep three structures in step,
 * the class array, the member lists and the representatives, because a class id indexes the last
 * two directly.
 */
#include "compiler/stages/equiv_types/state_partition.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages {
namespace {

// States are visited in ascending order, which is what makes each list ascending. Entries at or
// above `class_count`, NO_CLASS included, are skipped in both passes. For example {1, 0, NO_CLASS,
// 1} with two classes gives {1} and {0, 3}.
std::vector<std::vector<std::uint32_t>> member_lists(const std::vector<std::uint32_t>& class_by_state,
                                                     std::uint32_t class_count) {
  // Sized by counts first: a list grown state by state reallocates a few
  // times per class.
  std::vector<std::uint32_t> sizes(class_count, 0);
  for (const std::uint32_t c : class_by_state)
    if (c < class_count) ++sizes[c];
  std::vector<std::vector<std::uint32_t>> members(class_count);
  for (std::uint32_t c = 0; c < class_count; ++c) members[c].reserve(sizes[c]);
  for (std::size_t s = 0; s < class_by_state.size(); ++s) {
    std::uint32_t c = class_by_state[s];
    if (c < class_count) members[c].push_back(static_cast<std::uint32_t>(s));
  }
  return members;
}

// Indexing that stops instead of reading past a vector: a partition whose
// member and representative lists disagree in length is a broken invariant.
template <class T>
T& checked_at(std::vector<T>& v, std::size_t i, const char* what) {
  if (i >= v.size())
    internal_stop(std::string("index out of range in ") + what + ": " + std::to_string(i) + " >= " +
                  std::to_string(v.size()));
  return v[i];
}

}  // namespace

StatePartition state_partition_from_classes(std::vector<std::uint32_t> class_by_state, std::uint32_t class_count) {
  StatePartition p;
  p.members = member_lists(class_by_state, class_count);
  p.representatives.assign(class_count, NO_CLASS);
  // The front of an ascending list is the lowest member; an empty class keeps NO_CLASS.
  for (std::uint32_t c = 0; c < class_count; ++c)
    if (!p.members[c].empty()) p.representatives[c] = p.members[c].front();
  p.class_by_state = std::move(class_by_state);
  return p;
}

// The representatives are stored unchecked, so their count and membership are the caller's
// responsibility.
StatePartition build_state_partition(std::vector<std::uint32_t> class_by_state, std::uint32_t class_count,
                                     std::vector<std::uint32_t> representatives) {
  StatePartition p;
  p.members = member_lists(class_by_state, class_count);
  p.representatives = std::move(representatives);
  p.class_by_state = std::move(class_by_state);
  return p;
}

// With first classes {0, 2, 1} and second classes {0, 0, 1}, the composed array is {0, 1, 0}. A
// state with NO_CLASS in the first step falls outside the second array and keeps NO_CLASS.
StatePartition compose_state_partition(std::span<const std::uint32_t> first_classes, const StatePartition& second) {
  std::vector<std::uint32_t> composed(first_classes.size(), NO_CLASS);
  for (std::size_t s = 0; s < first_classes.size(); ++s) {
    std::uint32_t c = first_classes[s];
    if (c < second.class_by_state.size()) composed[s] = second.class_by_state[c];
  }
  return state_partition_from_classes(std::move(composed), second.class_count());
}

void canonicalize_state_partition(StatePartition& partition, std::span<const std::uint32_t> key_by_state) {
  const std::size_t n = partition.representatives.size();
  if (n <= 1) return;
  auto key_of = [&](std::size_t c) {
    std::uint32_t r = partition.representatives[c];
    return r < key_by_state.size() ? key_by_state[r] : NO_CLASS;
  };
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });
  // `order` maps new ids to old ones, while the class array needs the inverse. Representative keys
  // {7, 3, 3} give order {1, 2, 0} and new ids {2, 0, 1}; the stable sort keeps old classes 1 and
  // 2 in their relative order.
  std::vector<std::uint32_t> new_id(n);
  for (std::size_t j = 0; j < n; ++j) new_id[order[j]] = static_cast<std::uint32_t>(j);
  for (std::uint32_t& c : partition.class_by_state)
    if (c < n) c = new_id[c];
  std::vector<std::vector<std::uint32_t>> members(n);
  std::vector<std::uint32_t> representatives(n);
  for (std::size_t j = 0; j < n; ++j) {
    // `order` is a permutation, so no list is moved from twice.
    members[j] = std::move(checked_at(partition.members, order[j], "canonicalize_state_partition"));
    representatives[j] = partition.representatives[order[j]];
  }
  partition.members = std::move(members);
  partition.representatives = std::move(representatives);
}

void split_off_state(StatePartition& partition, std::uint32_t state) {
  if (state >= partition.class_by_state.size()) return;
  std::uint32_t c = partition.class_by_state[state];
  if (c >= partition.members.size()) return;
  std::vector<std::uint32_t>& list = partition.members[c];
  // A class with a single member is already a singleton, and splitting it would leave an empty
  // class behind.
  if (list.size() < 2) return;
  auto at = std::find(list.begin(), list.end(), state);
  if (at == list.end()) return;
  *at = list.back();
  // The last member fills the gap, so splitting 2 off {2, 5, 9} leaves {9, 5}. If 2 was the
  // representative, 9 takes over, which need not be the lowest member.
  list.pop_back();
  std::uint32_t& representative = checked_at(partition.representatives, c, "split_off_state");
  if (representative == state) representative = list.front();
  // The new id is the length of `members`, so it must be read before the push. The references into
  // both vectors are also finished with by then, since a push may reallocate.
  partition.class_by_state[state] = partition.class_count();
  partition.members.push_back({state});
  partition.representatives.push_back(state);
}

StatePartition validate_global_scanner_state_quotient(StatePartition quotient, std::uint64_t raw_state_count) {
  // This check comes first because the representative loop below indexes the class array after
  // testing only against `raw_state_count`.
  if (quotient.class_by_state.size() != raw_state_count)
    internal_stop("global scanner-state quotient must cover every raw lexer state (class_by_state has " +
                  std::to_string(quotient.class_by_state.size()) + " entries, raw lexer states " +
                  std::to_string(raw_state_count) + ")");
  if (quotient.members.size() != quotient.representatives.size())
    internal_stop("global scanner-state quotient must have one representative slot per class (members " +
                  std::to_string(quotient.members.size()) + ", representatives " +
                  std::to_string(quotient.representatives.size()) + ")");
  for (std::size_t s = 0; s < quotient.class_by_state.size(); ++s)
    if (quotient.class_by_state[s] >= quotient.members.size())
      internal_stop("global scanner-state quotient omitted raw lexer state " + std::to_string(s));
  // An empty class stops here as well: no state maps to it, so no representative can satisfy the
  // test.
  for (std::size_t c = 0; c < quotient.representatives.size(); ++c) {
    std::uint32_t r = quotient.representatives[c];
    if (r >= raw_state_count || quotient.class_by_state[r] != c)
      internal_stop("global scanner-state quotient representative must belong to its class");
  }
  return quotient;
}

}  // namespace quarvel::compiler::stages
