/*
 * Narrows the accumulator lists on GSS roots by the weight in a rewrite context. Every route ends
 * in `timed_intersection`, which handles one list; the memo variants pass it as the callback of
 * the generic rewrites. The context's `cache` must point to a cache before any call, while
 * profiling is optional.
 */
#include "ds/gss/weighted_gss.hpp"

#include <chrono>

namespace quarvel::ds::gss {

namespace {

std::optional<AccumulatorList> timed_intersection(const AccumulatorList& list, WeightedRewriteContext& context) {
  bool profile = context.profile && *context.profile;
  auto start = profile ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  auto out = intersect_node_accumulators(list, context.weight, context.word_cache, *context.cache);
  // Time adds up over calls, so the caller sets the starting value.
  if (profile && context.intersect_ns) {
    *context.intersect_ns += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  }
  return out;
}

}  // namespace

std::optional<AccumulatorList> map_accumulators_memo(const AccumulatorList& list, AnnotationMemo<AccumulatorList>& memo,
                                                     WeightedRewriteContext& context) {
  auto f = [&](const AccumulatorList& l) { return timed_intersection(l, context); };
  return map_annotation_memo<AccumulatorList>(list, memo, f);
}

std::optional<WeightedGss> map_gss_memo_weighted(const WeightedGss& root, AnnotationMemo<AccumulatorList>& memo,
                                                 WeightedRewriteContext& context) {
  auto f = [&](const AccumulatorList& l) { return timed_intersection(l, context); };
  return map_gss_memo<AccumulatorList>(root, memo, f);
}

WeightedGss apply_weight_to_weighted_gss(const WeightedGss& root, WeightedRewriteContext& context) {
  if (root->is_interface()) {
    const auto& i = root->interface();
    auto list = timed_intersection(i.annotation, context);
    if (!list) return empty_gss<AccumulatorList>();
    // An unchanged list hands back the same root, so its sharing is kept and no new node is made.
    if (accumulator_lists_equal(*list, i.annotation)) return root;
    return new_gss_root(i.lower, std::move(*list));
  }
  // Results depend on the context's weight, so this memo lasts for one call only.
  AnnotationMemo<AccumulatorList> memo;
  auto r = map_gss_memo_weighted(root, memo, context);
  return r ? std::move(*r) : empty_gss<AccumulatorList>();
}

}  // namespace quarvel::ds::gss
