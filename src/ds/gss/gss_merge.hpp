// Moves of many stacks at once, stated per top value, and the merge rules of
// multi-stack steps.
//
// A `TopTransition` (source top s, pushed v, replace) moves every stack whose
// top is s: with replace s is removed first, then v is pushed. Lists name
// every source once. `push_by_top` keeps one rest per distinct source depth
// under each pushed value; `push_by_top_grouped` files all sources of one
// pushed value under one level; both give the same stacks. `goto_by_top`
// takes its input over and reuses its storage when nobody else holds it.
// `tree_union` folds partial results as a balanced tree of unions.
//
// Users: the goto step of reductions, the multi-top shift fast path and the
// multi-top strategies of the GLR advance.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "ds/gss/gss_ops.hpp"

namespace quarvel::ds::gss {

struct TopTransition {
  std::uint32_t source = 0;
  std::uint32_t pushed = 0;
  bool replace = false;
};
using TopTransitions = absl::InlinedVector<TopTransition, 8>;
using TopPairs = absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 8>;
using TopSplit = absl::InlinedVector<std::pair<std::uint32_t, LeveledGss>, 4>;

LeveledGss push_by_top(const LeveledGss& gss, const TopTransitions& transitions);
LeveledGss push_by_top_grouped(const LeveledGss& gss, const TopPairs& pairs);
LeveledGss goto_by_top(LeveledGss gss, const TopTransitions& transitions);
LeveledGss tree_union(std::vector<LeveledGss> parts);

// The GSS popped by n, split by the exposed top state (each part keeps its
// top); exposed empty stacks have no state and are left out.
TopSplit pop_and_split_by_top(const LeveledGss& gss, std::int64_t n);

}  // namespace quarvel::ds::gss
