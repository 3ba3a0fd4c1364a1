/*
 * Renumbers the token and TSID id spaces in two stages: one computes a plan, the other writes it
 * into the weights and the id map. Planning reduces the slots to distinct weights, settles the
 * token numbering, and only then groups TSIDs, because the grouping compares token sets as they
 * look after renumbering. Images built on the way travel in the plan, keyed by source weight or
 * source token set, so the apply stage must be given the same weights that were planned. Profiling
 * times these steps without changing their results.
 */
#include "compiler/stages/mapped_artifact/compaction/compaction.hpp"

#include "platform/flat_hash.hpp"
#include <tbb/blocked_range.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>

#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/stages/mapped_artifact/compaction/default_layout.hpp"
#include "compiler/stages/mapped_artifact/compaction/exact_layout.hpp"
#include "platform/errors.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/parallel.hpp"

namespace quarvel::compiler::stages::mapped_artifact::compaction {
namespace {

using Clock = std::chrono::steady_clock;

using platform::ms_between;

// Laps of one profiled run; every lap reads 0 when profiling is off.
class Laps {
 public:
  explicit Laps(bool on) : on_(on) {
    if (on_) start_ = last_ = Clock::now();
  }
  bool on() const { return on_; }
  double lap() {
    if (!on_) return 0.0;
    const Clock::time_point now = Clock::now();
    const double ms = ms_between(last_, now);
    last_ = now;
    return ms;
  }
  double total() const { return on_ ? ms_between(start_, Clock::now()) : 0.0; }

 private:
  bool on_;
  Clock::time_point start_{}, last_{};
};

const char* yes_no(bool b) { return b ? "true" : "false"; }

Remap identity_remap(std::size_t n) {
  Remap r(n);
  std::iota(r.begin(), r.end(), 0u);
  return r;
}

// The distinct weights of the slots by identity, in order of first appearance.
std::vector<Weight> unique_weights_of(std::span<Weight* const> slots) {
  // Entry ids handed out while planning follow this order, so it is taken from the slots; the hash
  // set only answers whether a weight was seen before.
  std::vector<Weight> unique;
  platform::FlatHashSet<const ds::WeightContent*> seen;
  for (Weight* slot : slots)
    if (seen.insert(slot->get()).second) unique.push_back(*slot);
  return unique;
}

// Groups the n TSIDs by the entry ids that the visited weights give them.
// `images` (may be null) translates each source token set first; entry ids
// count distinct images within one weight, the counter running across
// weights. Interned images make identity the same as content.
TsidGroups merge_tsids(std::span<const Weight> weights, std::size_t n, const TokenSetTable* images,
                       bool token_identity) {
  // Each TSID collects the id of every entry that covers it. If weight A maps 0..1 to X, 2 to Y
  // and 3 to X, and weight B maps 0 to X, then A uses ids 0, 1, 0 and B uses id 2. The signatures
  // become {0,2}, {0}, {1}, {0}, so TSIDs 1 and 3 merge and the others stay apart.
  std::vector<std::vector<std::uint32_t>> signatures(n);
  // Without a reset between weights, an id stands for one image within one weight. With a reset, a
  // TSID covered only by one weight could match a TSID covered only by another.
  std::uint32_t counter = 0;
  for (const Weight& w : weights) {
    if (skipped_weight(w)) continue;
    platform::FlatHashMap<const RangeSet*, std::uint32_t> by_content;
    for (const ds::WeightEntry& e : w->entries()) {
      const RangeSet* image = e.tokens.get();
      // When tokens keep their numbers a source set is its own image, so the table is consulted
      // only if tokens change. A set missing from it then stops the run, since an untranslated
      // pointer would not be comparable with the images.
      if (images != nullptr && !token_identity) {
        auto it = images->find(image);
        if (it == images->end()) internal_stop("token plan must remap every source token set");
        image = it->second.get();
      }
      auto [slot, inserted] = by_content.try_emplace(image, counter);
      if (inserted) ++counter;
      // Entry ends are inclusive, so with n = 4 an entry 2..9 is cut to 2..3. The skip has to come
      // before the cut: with n = 0 it drops every entry before n - 1 could wrap.
      if (e.start >= n) continue;
      const std::size_t hi = std::min<std::size_t>(e.end, n - 1);
      for (std::size_t t = e.start; t <= hi; ++t) signatures[t].push_back(slot->second);
    }
  }
  return group_tsids_by_signature(signatures);
}

MappedCompactionPlan default_path(std::span<const Weight> unique, std::uint32_t tsids, std::uint32_t tokens,
                                  bool membership, bool order_classes, bool identity_tsids_when_unmerged,
                                  bool skip_tsid_merge) {
  Laps laps(env_switch("QUARVEL_PROFILE_COMPILE"));
  TokenMerge token_merge = exact_token_merge_sweep(unique, tokens);
  const std::size_t merged_tokens = token_merge.class_count;
  const double token_merge_ms = laps.lap();
  Remap token_remap =
      !order_classes ? std::move(token_merge.classes)
      : membership   ? order_token_classes_by_membership(unique, std::move(token_merge.classes), merged_tokens)
                     : order_token_classes_by_minhash(unique, std::move(token_merge.classes), merged_tokens);
  const double token_order_ms = laps.lap();
  const Remap identity_tsids = identity_remap(tsids);
  const RemapSummary summary = summarize_remaps(identity_tsids, token_remap);
  laps.lap();
  TokenSetTable token_sets = remap_token_sets(unique, summary, TokenSetTable{});
  const double token_remap_ms = laps.lap();
  TsidGroups tsid_merge;
  if (skip_tsid_merge) {
    tsid_merge = {identity_tsids, tsids};
  } else if (tsids > 0) {
    tsid_merge = merge_tsids(unique, tsids, &token_sets, summary.token_identity);
  }
  const double tsid_merge_ms = laps.lap();
  const std::size_t merged_tsids = tsid_merge.class_count;
  // A TSID order runs only when the merge lowered the count. Ten TSIDs in seven classes are
  // materialized and ordered; ten TSIDs in ten classes are not, even with `order_classes` set.
  const bool materialized = order_classes && merged_tsids != tsids;
  MappedCompactionPlan plan;
  plan.planned = std::make_shared<PlannedRemaps>();
  if (materialized) {
    // The images have new token ids but still source TSIDs, because the ordering functions apply
    // the merge themselves. `token_sets` is moved away here, so this branch takes the planned
    // record from the materialized result.
    MaterializedWeights remapped =
        materialize_remapped_weights_with_table(unique, identity_tsids, token_remap, std::move(token_sets));
    const std::uint32_t token_count = static_cast<std::uint32_t>(merged_tokens);
    plan.tsid_remap =
        membership
            ? order_tsid_classes_by_membership(remapped.images, std::move(tsid_merge.classes), merged_tsids, token_count)
            : order_tsid_classes_by_minhash(remapped.images, std::move(tsid_merge.classes), merged_tsids, token_count);
    *plan.planned = std::move(remapped.remaps);
  } else {
    // Even when nothing merged, the grouping may have permuted the TSIDs, as its classes follow
    // signature order. The flag replaces that permutation with the source numbering.
    plan.tsid_remap = identity_tsids_when_unmerged && merged_tsids == tsids ? identity_tsids
                                                                           : std::move(tsid_merge.classes);
    plan.planned->token_sets = std::move(token_sets);
  }
  const double tsid_order_ms = laps.lap();
  if (laps.on())
    platform::profile_linef("mapped_compaction_default_detail",
                 "unique_weights=%zu num_tsids=%u num_tokens=%u "
                 "merged_tokens=%zu merged_tsids=%zu token_merge_ms=%.3f token_order_ms=%.3f token_remap_ms=%.3f "
                 "tsid_merge_ms=%.3f tsid_order_ms=%.3f materialized_token_weights=%s total_ms=%.3f",
                 unique.size(), tsids, tokens, merged_tokens, merged_tsids, token_merge_ms, token_order_ms,
                 token_remap_ms, tsid_merge_ms, tsid_order_ms, yes_no(materialized), laps.total());
  plan.token_remap = std::move(token_remap);
  plan.tsid_count = merged_tsids;
  plan.token_count = merged_tokens;
  return plan;
}

// The searched layouts; the order options have no effect here.
MappedCompactionPlan searched_path(std::span<const Weight> unique, std::uint32_t tsids, std::uint32_t tokens) {
  TokenMerge token_merge = exact_token_merge_sweep(unique, tokens);
  const std::size_t merged_tokens = token_merge.class_count;
  Remap token_remap = order_token_classes_by_search(unique, std::move(token_merge.classes), merged_tokens);
  MaterializedWeights remapped = materialize_remapped_weights(unique, identity_remap(tsids), token_remap);
  TsidGroups tsid_merge;
  // These images already use the new token ids, so their sets are compared as they stand, without
  // a table. With no TSIDs the groups stay empty with a count of 0.
  if (tsids > 0) tsid_merge = merge_tsids(remapped.images, tsids, nullptr, true);
  MappedCompactionPlan plan;
  plan.tsid_remap = order_tsid_classes_by_search(remapped.images, std::move(tsid_merge.classes),
                                                 tsid_merge.class_count, static_cast<std::uint32_t>(merged_tokens));
  plan.token_remap = std::move(token_remap);
  plan.planned = std::make_shared<PlannedRemaps>(std::move(remapped.remaps));
  plan.tsid_count = tsid_merge.class_count;
  plan.token_count = merged_tokens;
  return plan;
}

}  // namespace

// Sorting brings equal signatures together, and a new class starts wherever a signature differs
// from its predecessor. For {5}, {}, {5}, {2,1} the sorted TSIDs are 1, 3, 0, 2, which gives the
// classes 2, 0, 2, 1 and a count of 3.
TsidGroups group_tsids_by_signature(const std::vector<std::vector<std::uint32_t>>& signatures) {
  const std::size_t n = signatures.size();
  TsidGroups out;
  // The count is the last class number plus one, so an empty input would otherwise report one
  // class.
  if (n == 0) return out;
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return signatures[a] < signatures[b]; });
  out.classes.assign(n, 0);
  std::uint32_t cls = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (signatures[order[i]] != signatures[order[i - 1]]) ++cls;
    out.classes[order[i]] = cls;
  }
  out.class_count = std::size_t{cls} + 1;
  return out;
}

std::pair<std::size_t, std::size_t> count_interned_ranges(std::span<Weight* const> slots) {
  platform::FlatHashSet<const ds::WeightContent*> weights;
  platform::FlatHashSet<const RangeSet*> sets;
  std::size_t ranges = 0;
  for (Weight* slot : slots) {
    weights.insert(slot->get());
    for (const ds::WeightEntry& e : (*slot)->entries())
      if (sets.insert(e.tokens.get()).second) ranges += e.tokens->range_count();
  }
  return {weights.size(), ranges};
}

// Either search switch selects the searched layout, but only together with `expensive_layout`, and
// `skip_tsid_merge` is not passed on there. On the default path, with both layout options set, the
// repeat count picks the ordering: for 50 distinct weights, 200 inputs still use MinHash and 201
// use membership lists.
MappedCompactionPlan compact_mapped_artifact(std::span<const Weight> unique_weights, std::size_t input_weight_count,
                                             std::uint32_t tsid_count, std::uint32_t token_count,
                                             bool expensive_layout, bool order_classes,
                                             bool identity_tsids_when_unmerged, bool skip_tsid_merge) {
  if (expensive_layout &&
      (env_switch("QUARVEL_GLOBALLY_EXACT_COMPACTION") || env_switch("QUARVEL_ALMOST_OPTIMAL_COMPACTION")))
    return searched_path(unique_weights, tsid_count, token_count);
  // A weight list that repeats its distinct weights often pays for the
  // fuller membership lists.
  const bool membership = expensive_layout && order_classes && input_weight_count > 4 * unique_weights.size();
  return default_path(unique_weights, tsid_count, token_count, membership, order_classes,
                      identity_tsids_when_unmerged, skip_tsid_merge);
}

MappedCompactionPlan plan_mapped_compaction(std::span<Weight* const> weights, const IdMap& id_map,
                                            bool expensive_layout, bool order_classes,
                                            bool identity_tsids_when_unmerged, bool skip_tsid_merge) {
  Laps laps(env_switch("QUARVEL_PROFILE_COMPILE"));
  const std::uint32_t tsids = id_map.states.class_count();
  const std::uint32_t tokens = id_map.tokens.class_count();
  laps.lap();
  const std::vector<Weight> unique = unique_weights_of(weights);
  const double unique_ms = laps.lap();
  auto job = [&] {
    return compact_mapped_artifact(unique, weights.size(), tsids, tokens, expensive_layout, order_classes,
                                   identity_tsids_when_unmerged, skip_tsid_merge);
  };
  MappedCompactionPlan plan;
  pipeline::WorkerPool* pool = nullptr;
  // Planning that already runs inside a worker pool stays there instead of entering a second one.
  // With no pool selected, the job runs on the calling thread.
  if (expensive_layout && pipeline::current_worker_pool() == nullptr) pool = pipeline::compaction_pool();
  plan = pool != nullptr ? pool->run(job) : job();
  const double build_ms = laps.lap();
  if (laps.on())
    platform::profile_linef("mapped_compaction_plan",
                 "weights=%zu unique_weights=%zu tsids_before=%u "
                 "tsids_after=%zu tokens_before=%u tokens_after=%zu expensive_layout=%s unique_ms=%.3f "
                 "build_ms=%.3f total_ms=%.3f",
                 weights.size(), unique.size(), tsids, plan.tsid_count, tokens, plan.token_count,
                 yes_no(expensive_layout), unique_ms, build_ms, laps.total());
  return plan;
}

// Computes one image for each distinct weight, points the slots at the images, and then renumbers
// the id map. Slots that shared a source weight therefore share its image too. The plan is only
// read, and its remaps are copied into the result.
AppliedCompaction apply_mapped_compaction(std::span<Weight* const> slots, IdMap& id_map, bool with_stats,
                                          const MappedCompactionPlan& plan) {
  Laps laps(env_switch("QUARVEL_PROFILE_COMPILE"));
  AppliedCompaction out;
  out.tsids_before = id_map.states.class_count();
  out.tokens_before = id_map.tokens.class_count();
  out.tsids_after = plan.tsid_count;
  out.tokens_after = plan.token_count;
  // The statistics walk visits every entry, so only short lists get it.
  const bool stats = with_stats && slots.size() <= 4096;
  std::size_t ranges_before = 0;
  // This count has to precede the write-back, which replaces the slot contents; the second count
  // near the end sees the new ones.
  if (stats) ranges_before = count_interned_ranges(slots).second;
  const double storage_before_ms = laps.lap();
  const std::vector<Weight> unique = unique_weights_of(slots);
  const double unique_ms = laps.lap();
  const PlannedRemaps empty_planned;
  const PlannedRemaps& planned = plan.planned ? *plan.planned : empty_planned;
  const bool identity = plan.tsid_count == out.tsids_before && is_identity(plan.tsid_remap) &&
                        plan.token_count == out.tokens_before && is_identity(plan.token_remap);
  if (!identity) {
    Laps detail(env_switch("QUARVEL_PROFILE_COMPILE"));
    const RemapSummary summary = summarize_remaps(plan.tsid_remap, plan.token_remap);
    // Planned weight images carry new token ids with source TSIDs, so they are final only when the
    // TSIDs do not move.
    const bool direct = summary.tsid_identity;
    std::optional<RemapSummary> tsid_only;
    // When both numberings change, a planned image still needs its TSIDs moved. This pairs the
    // TSID table with identity tokens, because the real token table would renumber the image's
    // tokens a second time.
    if (!summary.tsid_identity && !summary.token_identity)
      tsid_only = summarize_remaps(plan.tsid_remap, identity_remap(static_cast<std::uint32_t>(plan.token_remap.size())));
    // Further token sets are translated only if tokens change and at least one weight has no
    // planned image, as with a plan that carries token sets alone.
    bool need_fallback = false;
    if (!summary.token_identity)
      for (const Weight& w : unique)
        if (!planned.weights.contains(w.get())) {
          need_fallback = true;
          break;
        }
    const TokenSetTable fallback = need_fallback ? remap_token_sets(unique, summary, planned.token_sets) : TokenSetTable{};
    const double fallback_ms = detail.lap();
    const TokenSetTable none;
    // The vector has its full size beforehand and each index writes only its own element, so
    // parallel calls need no lock and scheduling does not affect the order.
    std::vector<Weight> images(unique.size());
    // Takes the planned image as it is, the planned image with its TSIDs moved, or the source
    // weight through both tables. The last case also serves weights with a planned image when only
    // TSIDs change, since their tokens are the same either way.
    auto transform = [&](std::size_t i) {
      const Weight& w = unique[i];
      auto it = planned.weights.find(w.get());
      if (it != planned.weights.end() && direct) {
        images[i] = it->second;
      } else if (it != planned.weights.end() && tsid_only) {
        images[i] = remap_weight(it->second, *tsid_only, none, none);
      } else {
        images[i] = remap_weight(w, summary, planned.token_sets, fallback);
      }
    };
    if (pipeline::current_pool_thread_count() <= 1 || unique.size() < 2) {
      for (std::size_t i = 0; i < unique.size(); ++i) transform(i);
    } else {
      platform::parallel_for(tbb::blocked_range<std::size_t>(0, unique.size()),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) transform(i);
                        });
    }
    const double transform_ms = detail.lap();
    WeightTable image_of;
    image_of.reserve(unique.size());
    for (std::size_t i = 0; i < unique.size(); ++i) image_of.emplace(unique[i].get(), std::move(images[i]));
    const double map_ms = detail.lap();
    for (Weight* slot : slots)
      if (auto it = image_of.find(slot->get()); it != image_of.end()) *slot = it->second;
    const double writeback_ms = detail.lap();
    if (detail.on())
      platform::profile_linef("mapped_compaction_apply_detail",
                   "weights=%zu unique_weights=%zu "
                   "planned_token_sets=%zu planned_weight_remaps=%zu direct_weight_remaps=%s "
                   "fallback_token_sets=%zu fallback_cache_ms=%.3f transform_ms=%.3f map_ms=%.3f "
                   "writeback_ms=%.3f total_ms=%.3f",
                   slots.size(), unique.size(), planned.token_sets.size(), planned.weights.size(), yes_no(direct),
                   fallback.size(), fallback_ms, transform_ms, map_ms, writeback_ms, detail.total());
  }
  const double apply_weights_ms = laps.lap();
  // Each id space is renumbered only if its count or its table changes. Weights and id map have to
  // change together, as new ids in the weights would otherwise be read through the old classes.
  if (out.tsids_before != plan.tsid_count || !is_identity(plan.tsid_remap))
    remap_class_map(id_map.states, plan.tsid_remap, static_cast<std::uint32_t>(plan.tsid_count));
  if (out.tokens_before != plan.token_count || !is_identity(plan.token_remap))
    remap_class_map(id_map.tokens, plan.token_remap, static_cast<std::uint32_t>(plan.token_count));
  const double apply_id_map_ms = laps.lap();
  if (stats) out.interned_ranges = std::pair{ranges_before, count_interned_ranges(slots).second};
  const double storage_after_ms = laps.lap();
  if (laps.on())
    platform::profile_linef("mapped_compaction_apply",
                 "weights=%zu unique_weights=%zu tsids_before=%zu "
                 "tsids_after=%zu tokens_before=%zu tokens_after=%zu storage_before_ms=%.3f unique_ms=%.3f "
                 "apply_weights_ms=%.3f apply_id_map_ms=%.3f storage_after_ms=%.3f total_ms=%.3f",
                 slots.size(), unique.size(), out.tsids_before, plan.tsid_count, out.tokens_before, plan.token_count,
                 storage_before_ms, unique_ms, apply_weights_ms, apply_id_map_ms, storage_after_ms, laps.total());
  out.tsid_remap = plan.tsid_remap;
  out.token_remap = plan.token_remap;
  return out;
}

}  // namespace quarvel::compiler::stages::mapped_artifact::compaction
