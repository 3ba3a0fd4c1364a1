// The weighted GSS of the mask queue: the leveled GSS whose stacks carry
// accumulator lists instead of side maps. Nodes are the parser's own and are
// shared; only the roots are weighted. Union, canonical form and equality
// are the generic ones of leveled_gss.hpp with list union as the join.
//
// `map_gss_memo_weighted` narrows every list by a transition weight (stacks
// left with no admissible token disappear); `apply_weight_to_weighted_gss`
// is the whole step for one non-FULL weight; `weighted_gss_from_plain`
// converts parser stacks by a caller's side-map conversion.
//
// Users: the mask queue and its transition step.
#pragma once

#include <cstdint>
#include <optional>

#include "ds/gss/accumulator.hpp"
#include "ds/gss/annotation_rewrite.hpp"
#include "ds/gss/leveled_gss.hpp"

namespace quarvel::ds::gss {

using WeightedGss = LeveledGssOf<AccumulatorList>;

struct WeightedRewriteContext {
  const bool* profile = nullptr;
  Weight weight;
  const TokenSetWordCache* word_cache = nullptr;
  IntersectionCache* cache = nullptr;
  std::uint64_t* intersect_ns = nullptr;
};

std::optional<AccumulatorList> map_accumulators_memo(const AccumulatorList& list, AnnotationMemo<AccumulatorList>& memo,
                                                     WeightedRewriteContext& context);
std::optional<WeightedGss> map_gss_memo_weighted(const WeightedGss& root, AnnotationMemo<AccumulatorList>& memo,
                                                 WeightedRewriteContext& context);
// The narrowing of one transition (the weight not FULL): an Interface root
// directly, a Branch through the memoised rewrite; none gives the empty GSS.
WeightedGss apply_weight_to_weighted_gss(const WeightedGss& root, WeightedRewriteContext& context);

// Parser stacks to weighted stacks; `convert` maps a side map to an optional
// list (none drops those stacks). None when nothing is left.
template <typename Convert>
std::optional<WeightedGss> weighted_gss_from_plain(const LeveledGss& g, Convert&& convert) {
  if (g->is_interface()) {
    std::optional<AccumulatorList> list = convert(g->interface().annotation);
    if (!list) return std::nullopt;
    return new_gss_root(g->interface().lower, std::move(*list));
  }
  const auto& b = g->branch();
  std::optional<AccumulatorList> end;
  if (b.end) end = convert(*b.end);
  RootChildren<AccumulatorList> children;
  b.children.for_each([&](std::uint32_t top, const RootLevelList<TerminalsDisallowed>& levels) {
    RootLevelList<AccumulatorList> out;
    levels.for_each([&](std::uint32_t, const LeveledGss& rest) {
      std::optional<WeightedGss> r = weighted_gss_from_plain(rest, convert);
      if (!r) return;
      std::uint32_t level = rest_depth(*r);
      if (const WeightedGss* clash = out.find(level)) *r = gss_union<AccumulatorList>(*clash, *r);
      out.insert(level, std::move(*r));
    });
    if (!out.empty()) children.insert(top, std::move(out));
  });
  if (children.empty() && !end) return std::nullopt;
  return canonicalize_root<AccumulatorList>(new_node_from_children<AccumulatorList>(std::move(children), std::move(end)));
}

}  // namespace quarvel::ds::gss
