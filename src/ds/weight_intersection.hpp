// Intersection, difference, inclusion, disjointness and equality of weights.
//
// Every operation first tries the structural short cuts (EMPTY, FULL, the
// same record), then a per-thread cache or a caller-owned memo, then a
// linear merge over both entry lists. FULL is never decomposed: it is the
// identity of intersection, absorbs nothing in a difference (FULL minus
// anything but FULL stays FULL) and contains every weight. Results are
// interned weights, operands or singletons.
//
// `PreparedWeight` flattens a weight that is intersected many times (the
// per-mask path): its entries are searched by bisection. It shares the
// per-thread intersection cache with `intersect_weights`.
// Callers: the automata algorithms, the parser DWA, the post-passes, the
// id-map stages, the templates, the compaction and the mask queue.
#pragma once

#include <vector>

#include "ds/weight.hpp"
#include "ds/weight_union.hpp"

namespace quarvel::ds {

struct PreparedWeight {
  std::vector<WeightEntry> entries;  // exactly the weight's entries, in order
  Weight weight;
};
PreparedWeight prepare_weight(const Weight& w);

// Union, intersection and difference memos of one run of an algorithm,
// used by one thread at a time.
struct WeightOpMemos {
  WeightUnionMemo unions;
  WeightPairMemo intersections{true};
  WeightPairMemo differences{false};
};
using ScopedWeightCache = WeightOpMemos;
using ScopedWeightOpCache = WeightOpMemos;
using WeightOpMemo = WeightOpMemos;

Weight subtract_weights(const Weight& a, const Weight& b);
Weight subtract_weights_memo(WeightOpMemos& memos, const Weight& a, const Weight& b);
// Neither operand EMPTY or FULL.
Weight subtract_weights_core(const Weight& a, const Weight& b);

Weight intersect_weights(const Weight& a, const Weight& b);
Weight intersect_weights_uncached(const Weight& a, const Weight& b);
Weight intersect_weights_memo(WeightOpMemos& memos, const Weight& a, const Weight& b);
Weight intersect_weight_prepared(const Weight& a, const PreparedWeight& p);
// Neither operand EMPTY or FULL.
Weight intersect_weights_core(const Weight& a, const Weight& b);
Weight intersect_weight_prepared_core(const Weight& a, std::span<const WeightEntry> b_entries);
inline Weight intersect_with_entry_array(const Weight& a, std::span<const WeightEntry> b_entries) {
  return intersect_weight_prepared_core(a, b_entries);
}
// w restricted to [first, last], every set intersected with T.
Weight weight_intersect_token_set(const WeightEntry& entry, const Weight& w);

bool weight_is_subset(const Weight& a, const Weight& b);
bool weights_are_disjoint(const Weight& a, const Weight& b);
inline bool weights_disjoint(const Weight& a, const Weight& b) { return weights_are_disjoint(a, b); }
bool weight_eq(const Weight& a, const Weight& b);

inline Weight intersect_weights_scoped(WeightOpMemos& memos, const Weight& a, const Weight& b) {
  return intersect_weights_memo(memos, a, b);
}
inline Weight subtract_weights_scoped(WeightOpMemos& memos, const Weight& a, const Weight& b) {
  return subtract_weights_memo(memos, a, b);
}
inline Weight union_weights_scoped(WeightOpMemos& memos, std::span<const Weight> weights) {
  return union_weights_memo(memos.unions, weights);
}
inline Weight union_weights_memo(WeightOpMemos& memos, const Weight& a, const Weight& b) {
  return union_two_weights_memo(memos.unions, a, b);
}
inline Weight union_weights(std::span<const Weight> weights, WeightOpMemos& memos) {
  return union_weights_memo(memos.unions, weights);
}

}  // namespace quarvel::ds
