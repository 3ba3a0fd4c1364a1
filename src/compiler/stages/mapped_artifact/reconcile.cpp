/*
 * Rewrites the weights of two automata so that both use one numbering of TSIDs and tokens. The two
 * id maps are first tested for embedding: if one side's classes are at least as fine as the
 * other's, only the other side is rewritten; otherwise both move to a common refinement built from
 * pairs of class ids. A move is expressed as splits, which list for an old class the new classes
 * it breaks into. token_run_reconcile then remaps each distinct source weight once, by the most
 * direct route the splits allow, and writes through the slots last, so the sources stay readable
 * meanwhile.
 */
#include "compiler/stages/mapped_artifact/reconcile.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>

#include "compiler/pipeline/worker_pools.hpp"
#include "ds/weight_intersection.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/parallel.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::mapped_artifact {

using id_map_and_terminal_dwa::IdRun;
using id_map_and_terminal_dwa::UNMAPPED;

namespace {

using Clock = std::chrono::steady_clock;
using platform::ms_since;

bool summary_profiling() { return platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY"); }

// Images by source identity; the sources are kept alive by the weights that
// hold them for the whole call.
using ImageCache = platform::FlatHashMap<std::uintptr_t, ds::TokenSet>;

// Smaller batches stay on the calling thread: 255 items run serially, while 256 go parallel if the
// pool has at least two threads.
constexpr std::size_t PARALLEL_FROM = 256;

bool go_parallel(std::size_t items) { return items >= PARALLEL_FROM && pipeline::current_pool_thread_count() >= 2; }

// Calls of f for different indexes may overlap in time, so f may write only what belongs to its
// own index. The callers below each fill one element of a vector sized beforehand.
template <typename F>
void for_each_index(std::size_t n, F&& f) {
  if (go_parallel(n)) {
    platform::parallel_for(std::size_t{0}, n, [&](std::size_t i) { f(i); });
  } else {
    for (std::size_t i = 0; i < n; ++i) f(i);
  }
}

// Computes an image at most once per source identity. The caches filled through here are local to
// one weight's remap, so parallel remaps never write to a shared cache; the shared one is only
// read.
template <typename Make>
ds::TokenSet cached_image(ImageCache& cache, const ds::TokenSet& set, Make&& make) {
  if (auto it = cache.find(set.identity()); it != cache.end()) return it->second;
  ds::TokenSet image = make();
  cache.emplace(set.identity(), image);
  return image;
}

// Union of the target lists of the set's tokens. With splits {{0,1},{4}} the set {0,1} becomes
// {0,1,4}. Tokens at or past the end of the splits add nothing, and the 64-bit counter lets the
// loop end even when a range reaches the largest 32-bit id.
ds::TokenSet image_by_splits(const ds::TokenSet& set, const ClassSplits& token_splits) {
  ds::RangeSet out;
  for (const ds::TokenRange& r : set->ranges())
    for (std::uint64_t d = r.start; d <= r.end && d < token_splits.size(); ++d)
      for (std::uint32_t k : token_splits[d]) out.insert(k);
  return ds::intern_token_set(std::move(out));
}

// Same result as the split route when each token has at most one target, but reads a flat array
// instead of a list per token. Unmapped tokens drop out, so the image can be empty.
ds::TokenSet image_injective(const ds::TokenSet& set, const InjectiveRemap& tokens) {
  ds::RangeSet out;
  for (const ds::TokenRange& r : set->ranges())
    for (std::uint64_t d = r.start; d <= r.end && d < tokens.map.size(); ++d)
      if (tokens.map[d] != UNMAPPED) out.insert(tokens.map[d]);
  return ds::intern_token_set(std::move(out));
}

// Same union as by splits, but inserts whole inclusive runs: a token that breaks into 4, 5 and 6
// costs one insertion of 4..6 instead of three.
ds::TokenSet image_by_runs(const ds::TokenSet& set, const RunMap& runs) {
  ds::RangeSet out;
  for (const ds::TokenRange& r : set->ranges())
    for (std::uint64_t d = r.start; d <= r.end && d < runs.runs.size(); ++d)
      for (const IdRun& run : runs.runs[d]) out.insert_range(run.first, run.second);
  return ds::intern_token_set(std::move(out));
}

// Read-only inputs shared by the parallel remaps. The members are references, so the objects in
// token_run_reconcile must outlive every use of the context.
struct WeightRemapContext {
  const std::optional<InjectiveRemap>& tsid_map;
  const std::optional<RunMap>& tsid_runs;
  const std::optional<InjectiveRemap>& token_map;
  const std::optional<RunMap>& token_runs;
  const ClassSplits& tsid_splits;
  const ClassSplits& token_splits;
  std::uint32_t new_tsid_count;
};

// Remaps a weight whose TSIDs each become a few runs of new TSIDs. Returns nothing for a full
// weight or a TSID beyond the run map, and the caller then has to take the split route. The token
// image comes from the first source present, in the order token_map, global, token_runs,
// token_splits.
std::optional<ds::Weight> by_runs(const ds::Weight& w, const RunMap& tsid_runs, const InjectiveRemap* token_map,
                                  const ImageCache* global, const RunMap* token_runs, const ClassSplits& token_splits) {
  if (ds::weight_is_empty(w)) return w;
  if (ds::weight_is_full(w)) return std::nullopt;
  ImageCache local;
  std::vector<std::pair<IdRun, ds::TokenSet>> entries;
  for (const ds::WeightEntry& e : w->entries()) {
    ds::TokenSet image;
    if (token_map) {
      image = cached_image(local, e.tokens, [&] { return image_injective(e.tokens, *token_map); });
    } else if (global) {
      // The shared cache was filled from the entries of the same distinct weights, so a miss means
      // the cache and the weights no longer belong together.
      const auto it = global->find(e.tokens.identity());
      if (it == global->end()) internal_stop("precomputed token remap must cover every source token set");
      image = it->second;
    } else if (token_runs) {
      image = cached_image(local, e.tokens, [&] { return image_by_runs(e.tokens, *token_runs); });
    } else {
      image = cached_image(local, e.tokens, [&] { return image_by_splits(e.tokens, token_splits); });
    }
    // An empty image would only produce rows that hold no token, so the entry is left out of the
    // result.
    if (image->empty()) continue;
    for (std::uint64_t t = e.start; t <= e.end; ++t) {
      // Giving up discards the entries gathered so far; the split route starts again from the
      // source weight and skips such TSIDs instead.
      if (t >= tsid_runs.runs.size()) return std::nullopt;
      for (const IdRun& run : tsid_runs.runs[t]) entries.emplace_back(run, image);
    }
  }
  // Entries are visited in old TSID order, which is also the new order only if the map is
  // increasing. Otherwise they are sorted by first new TSID, so that the builder receives them in
  // ascending order.
  if (!tsid_runs.increasing)
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first.first < b.first.first; });
  ds::WeightBuilder builder;
  for (auto& [run, set] : entries) builder.push(run.first, run.second, std::move(set));
  return builder.finish();
}

// Picks the route for one weight. One-to-one maps on both sides allow the flat remap, a TSID run
// map allows the run remap, and the split remap handles whatever is left.
ds::Weight remap_unique_weight(const WeightRemapContext& ctx, const ds::Weight& w, const ImageCache* global) {
  const bool full = ds::weight_is_full(w);
  if (ctx.tsid_map && ctx.token_map && !full) return remap_weight_injective(w, *ctx.tsid_map, *ctx.token_map);
  // Full weights must go by splits, because the injective route returns them unchanged and the run
  // route refuses them; only the split route turns them into explicit target TSIDs and tokens.
  if (full || !ctx.tsid_runs) return remap_weight_by_splits(w, ctx.tsid_splits, ctx.token_splits, ctx.new_tsid_count);
  std::optional<ds::Weight> r =
      by_runs(w, *ctx.tsid_runs, ctx.token_map ? &*ctx.token_map : nullptr, global,
              ctx.token_runs ? &*ctx.token_runs : nullptr, ctx.token_splits);
  if (r) return std::move(*r);
  return remap_weight_by_splits(w, ctx.tsid_splits, ctx.token_splits, ctx.new_tsid_count);
}

// One more than the largest target token, or 0 when there is none: {{0,3},{1}} gives 4. The sum is
// taken in 64 bits and capped, so that the largest 32-bit id cannot wrap the count to 0.
std::uint32_t new_token_count_of(const ClassSplits& token_splits) {
  std::uint64_t n = 0;
  for (const auto& list : token_splits)
    for (std::uint32_t k : list) n = std::max<std::uint64_t>(n, std::uint64_t{k} + 1);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFull));
}

// Formats total targets, classes with two or more targets, and the longest list: {{0,1},{2},{}}
// gives 3/1/2.
std::string fanout(const ClassSplits& splits) {
  std::uint64_t sum = 0, split = 0, max = 0;
  for (const auto& list : splits) {
    sum += list.size();
    split += list.size() >= 2;
    max = std::max<std::uint64_t>(max, list.size());
  }
  return std::to_string(sum) + "/" + std::to_string(split) + "/" + std::to_string(max);
}

struct SideSplits {
  ClassSplits tsids;
  ClassSplits tokens;
};

// States are split by visiting every original id, while tokens look only at the first member of
// each new class. The shortcut is valid because the new token classes refine those of the side, so
// all members of one share the same old class.
SideSplits splits_into(const IdMap& side, const ClassMap& states, const ClassMap& tokens) {
  return {class_splits_by_members(side.states, states.original_to_internal),
          class_splits_by_first_member(side, tokens.internal_to_originals)};
}

// The longer side sets the length, and ids that the shorter side lacks count as unmapped there.
// The last argument differs on purpose: a state unmapped on both sides still gets a class, whereas
// such a token stays unmapped.
IdMap common_refinement(const IdMap& l, const IdMap& r) {
  IdMap c;
  const auto& ls = l.states.original_to_internal;
  const auto& rs = r.states.original_to_internal;
  c.states = refine_common_id_classes(ls, rs, std::max(ls.size(), rs.size()), false);
  const auto& lt = l.tokens.original_to_internal;
  const auto& rt = r.tokens.original_to_internal;
  c.tokens = refine_common_id_classes(lt, rt, std::max(lt.size(), rt.size()), true);
  return c;
}

// True when the host can express every class of the other map without new classes, for states and
// tokens alike. The skip flags match those of common_refinement.
bool refines(const IdMap& host, const IdMap& other) {
  return ids_embed_consistently(host.states, other.states.original_to_internal, false) &&
         ids_embed_consistently(host.tokens, other.tokens.original_to_internal, true);
}

}  // namespace

// Succeeds only if each old class has at most one target, no target occurs twice and all targets
// are below the bound. With bound 3, {{2},{},{0}} gives the map 2, unmapped, 0, marked as not
// increasing; {{0,1}} or {{1},{1}} gives nothing.
std::optional<InjectiveRemap> as_injective_remap(const ClassSplits& splits, std::uint64_t bound) {
  InjectiveRemap out;
  out.map.assign(splits.size(), UNMAPPED);
  std::vector<bool> seen(bound, false);
  bool any = false;
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < splits.size(); ++i) {
    if (splits[i].empty()) continue;
    const std::uint32_t e = splits[i][0];
    if (splits[i].size() >= 2 || e >= bound || seen[e]) return std::nullopt;
    seen[e] = true;
    out.map[i] = e;
    // Classes without a target do not take part in the order test, so gaps alone never force a
    // later sort.
    if (any && previous >= e) out.increasing = false;
    any = true;
    previous = e;
  }
  return out;
}

// Needs no merging of rows, since two old TSIDs cannot land on the same new one. A full weight
// comes back as it is, without being limited to the target ids.
ds::Weight remap_weight_injective(const ds::Weight& w, const InjectiveRemap& tsids, const InjectiveRemap& tokens) {
  if (ds::weight_is_empty(w) || ds::weight_is_full(w)) return w;
  ImageCache local;
  std::vector<std::pair<std::uint32_t, ds::TokenSet>> pairs;
  for (const ds::WeightEntry& e : w->entries()) {
    ds::TokenSet image = cached_image(local, e.tokens, [&] { return image_injective(e.tokens, tokens); });
    if (image->empty()) continue;
    for (std::uint64_t t = e.start; t <= e.end && t < tsids.map.size(); ++t)
      if (tsids.map[t] != UNMAPPED) pairs.emplace_back(tsids.map[t], image);
  }
  if (pairs.empty()) return ds::empty_weight();
  // A map such as 2, 0 turns TSIDs 0..1 into the pairs 2, 0, which must be put in order before
  // they reach the builder.
  if (!tsids.increasing)
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ds::WeightBuilder builder;
  for (auto& [tsid, set] : pairs) builder.push(tsid, tsid, std::move(set));
  return builder.finish();
}

// Entry point without a shared cache: token images are computed for this weight alone. An empty
// result means that this route does not apply, not that the weight is empty.
std::optional<ds::Weight> remap_weight_by_runs(const ds::Weight& w, const RunMap& tsid_runs,
                                               const InjectiveRemap* token_map, const RunMap* token_runs,
                                               const ClassSplits& token_splits) {
  return by_runs(w, tsid_runs, token_map, nullptr, token_runs, token_splits);
}

// The general route, which also handles old TSIDs that share a target. Targets at or above n are
// dropped, as the result has rows only for 0 to n-1.
ds::Weight remap_weight_by_splits(const ds::Weight& w, const ClassSplits& tsid_splits, const ClassSplits& token_splits,
                                  std::uint32_t n) {
  if (ds::weight_is_empty(w)) return w;
  // A full weight becomes the product of all target TSIDs and all target tokens. With n = 3, TSID
  // splits {{0},{1,2}} and token splits {{0,1},{3}}, it holds tokens 0, 1 and 3 at TSIDs 0 to 2.
  // If either side has no target, the product is empty.
  if (ds::weight_is_full(w)) {
    ds::RangeSet all_tokens;
    for (const auto& list : token_splits)
      for (std::uint32_t k : list) all_tokens.insert(k);
    if (all_tokens.empty()) return ds::empty_weight();
    ds::RangeSet tsids;
    for (const auto& list : tsid_splits)
      for (std::uint32_t x : list)
        if (x < n) tsids.insert(x);
    if (tsids.empty()) return ds::empty_weight();
    const ds::TokenSet tokens = ds::intern_token_set(std::move(all_tokens));
    ds::WeightBuilder builder;
    for (const ds::TokenRange& r : tsids.ranges()) builder.push(r.start, r.end, tokens);
    return builder.finish();
  }
  // A row stays empty until a non-empty image reaches it: an entry whose
  // image is empty adds nothing, as on the other two routes, so no entry
  // of the result holds an empty set.
  std::vector<std::optional<ds::TokenSet>> rows(n);
  ImageCache local;
  for (const ds::WeightEntry& e : w->entries()) {
    const ds::TokenSet image = cached_image(local, e.tokens, [&] { return image_by_splits(e.tokens, token_splits); });
    if (image->empty()) continue;
    for (std::uint64_t t = e.start; t <= e.end && t < tsid_splits.size(); ++t) {
      for (std::uint32_t x : tsid_splits[t]) {
        if (x >= n) continue;
        std::optional<ds::TokenSet>& row = rows[x];
        // Several old TSIDs may reach one row, and their images are united: {1} and {4} give
        // {1,4}. Testing for the same set first avoids a union that would change nothing.
        if (!row) {
          row = image;
        } else if (!ds::same_token_set(*row, image)) {
          row = ds::union_token_sets(*row, image);
        }
      }
    }
  }
  ds::WeightBuilder builder;
  for (std::uint32_t x = 0; x < n; ++x)
    if (rows[x]) builder.push(x, x, std::move(*rows[x]));
  return builder.finish();
}

// Remaps all slots from the old numbering to the new one given by the splits. Map shapes are
// worked out once for the whole batch, since every weight uses the same splits.
void token_run_reconcile(WeightSlots slots, const ClassSplits& tsid_splits, const ClassSplits& token_splits,
                         std::uint32_t new_tsid_count) {
  const bool profile = summary_profiling();
  const Clock::time_point t0 = Clock::now();
  const std::uint32_t new_token_count = new_token_count_of(token_splits);
  const std::optional<InjectiveRemap> tsid_map = as_injective_remap(tsid_splits, new_tsid_count);
  const std::optional<RunMap> tsid_runs = as_injective_run_map(tsid_splits, new_tsid_count);
  const std::optional<InjectiveRemap> token_map = as_injective_remap(token_splits, new_token_count);
  const std::optional<RunMap> token_runs = as_injective_run_map(token_splits, new_token_count);

  // Slots that share a weight share one remap. Slots holding A, B, A give the distinct weights A,
  // B and the slot indexes 0, 1, 0. The copies in unique also keep the sources available until the
  // slots are overwritten.
  platform::FlatHashMap<std::uintptr_t, std::uint32_t> index;
  std::vector<ds::Weight> unique;
  std::vector<std::uint32_t> slot_index;
  slot_index.reserve(slots.size());
  for (ds::Weight* slot : slots) {
    const auto [it, fresh] = index.try_emplace(slot->identity(), static_cast<std::uint32_t>(unique.size()));
    if (fresh) unique.push_back(*slot);
    slot_index.push_back(it->second);
  }
  const Clock::time_point t1 = Clock::now();

  std::optional<ImageCache> global;
  // With run maps on both sides, token images are computed once for the batch rather than once per
  // weight. The sets are listed serially, imaged in parallel by index, and entered into the map
  // serially, so no two threads write to the hash map.
  if (tsid_runs && token_runs) {
    std::vector<ds::TokenSet> sets;
    platform::FlatHashMap<std::uintptr_t, bool> seen;
    for (const ds::Weight& w : unique)
      for (const ds::WeightEntry& e : w->entries())
        if (seen.try_emplace(e.tokens.identity(), true).second) sets.push_back(e.tokens);
    std::vector<ds::TokenSet> images(sets.size());
    for_each_index(sets.size(), [&](std::size_t i) { images[i] = image_by_runs(sets[i], *token_runs); });
    global.emplace();
    for (std::size_t i = 0; i < sets.size(); ++i) global->emplace(sets[i].identity(), std::move(images[i]));
  }
  double precompute_ms = 0;
  std::uint64_t token_set_refs = 0, unique_sets = 0, unique_tokens = 0, unique_ranges = 0;
  if (profile) {
    // Taken before the counting below, whose cost therefore does not show in the precompute time;
    // t2 is read after it for the same reason.
    precompute_ms = ms_since(t1);
    platform::FlatHashMap<std::uintptr_t, bool> seen;
    for (const ds::Weight& w : unique) {
      for (const ds::WeightEntry& e : w->entries()) {
        ++token_set_refs;
        if (!seen.try_emplace(e.tokens.identity(), true).second) continue;
        ++unique_sets;
        unique_tokens += e.tokens->count();
        unique_ranges += e.tokens->range_count();
      }
    }
  }
  const WeightRemapContext ctx{tsid_map, tsid_runs, token_map, token_runs, tsid_splits, token_splits, new_tsid_count};
  const Clock::time_point t2 = Clock::now();
  const ImageCache* cache = global ? &*global : nullptr;
  std::vector<ds::Weight> results(unique.size());
  for_each_index(unique.size(), [&](std::size_t i) { results[i] = remap_unique_weight(ctx, unique[i], cache); });
  const double unique_remap_ms = profile ? ms_since(t2) : 0.0;

  // Optional cross-check: every distinct weight is remapped again without the shared cache, and
  // any difference in content stops the run. The line is printed only after all weights have
  // compared equal.
  if (global && platform::setting_present_fresh("QUARVEL_VALIDATE_GLOBAL_TOKEN_REMAP_CACHE")) {
    std::vector<ds::Weight> again(unique.size());
    for_each_index(unique.size(), [&](std::size_t i) { again[i] = remap_unique_weight(ctx, unique[i], nullptr); });
    for (std::size_t i = 0; i < unique.size(); ++i)
      if (!ds::weight_eq(results[i], again[i]))
        internal_stop("global token remap cache changed unique weight " + std::to_string(i));
    platform::validate_line("global_token_remap_cache", "unique_weights=" + std::to_string(unique.size()) +
                                                            " token_sets=" + std::to_string(global->size()) +
                                                            " exact=true");
  }
  // Writing comes last, so a stop during remapping or validation leaves every slot with its old
  // weight.
  for (std::size_t s = 0; s < slots.size(); ++s) *slots[s] = results[slot_index[s]];

  if (profile) {
    using platform::format_bool;
    using platform::format_ms;
    platform::profile_line(
        "token_run_reconcile",
        "weights=" + std::to_string(slots.size()) + " unique_weights=" + std::to_string(unique.size()) +
            " token_set_refs=" + std::to_string(token_set_refs) + " unique_token_sets=" + std::to_string(unique_sets) +
            " unique_local_tokens=" + std::to_string(unique_tokens) +
            " unique_local_ranges=" + std::to_string(unique_ranges) + " tsid_map=" + format_bool(tsid_map.has_value()) +
            " tsid_run_map=" + format_bool(tsid_runs.has_value()) + " token_map=" + format_bool(token_map.has_value()) +
            " token_run_map=" + format_bool(token_runs.has_value()) +
            " precomputed_token_sets=" + std::to_string(global ? global->size() : 0) +
            " precompute_ms=" + format_ms(precompute_ms) + " unique_remap_ms=" + format_ms(unique_remap_ms) +
            " total_ms=" + format_ms(ms_since(t0)));
  }
}

// Checks that all members of a host class have the same value in the other map. Host {0,0,1}
// accepts {5,5,7} and also {5,5,5}, but host {0,0} rejects {5,6}. A host shorter than the other
// map fails at once, because it cannot place the extra ids.
bool ids_embed_consistently(const ClassMap& host, std::span<const std::uint32_t> other, bool skip) {
  const auto& classes = host.original_to_internal;
  if (classes.size() < other.size()) return false;
  std::vector<std::uint32_t> slot(host.class_count());
  std::vector<bool> filled(host.class_count(), false);
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const std::uint32_t c = classes[i];
    // Ids past the end of the other map count as unmapped there, so host {0,0} against {5} fails:
    // its class would hold both a mapped and an unmapped id.
    const std::uint32_t v = i < other.size() ? other[i] : UNMAPPED;
    if (skip && c == UNMAPPED && v == UNMAPPED) continue;
    if (c >= host.class_count()) return false;
    if (!filled[c]) {
      filled[c] = true;
      slot[c] = v;
    } else if (slot[c] != v) {
      return false;
    }
  }
  return true;
}

// The target must refine the source, which reconcile_mapped_pair tests beforehand; otherwise a
// target token class could span several source classes and its first member would not speak for
// the rest.
void reconcile_by_embedding(WeightSlots slots, const IdMap& source, const IdMap& target) {
  const SideSplits splits = splits_into(source, target.states, target.tokens);
  token_run_reconcile(slots, splits.tsids, splits.tokens, target.states.class_count());
}

// Two ids share a class exactly when their left and right classes both agree. Left {0,0,1} with
// right {0,1,1} gives the pairs (0,0), (0,1), (1,1) and thus three classes.
ClassMap refine_common_id_classes(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right,
                                  std::uint64_t n, bool skip) {
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  platform::FlatHashMap<Pair, std::uint32_t, platform::MultiplicativeHash> index;
  std::vector<Pair> pairs;
  ClassMap out;
  out.original_to_internal.assign(n, UNMAPPED);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t l = i < left.size() ? left[i] : UNMAPPED;
    const std::uint32_t r = i < right.size() ? right[i] : UNMAPPED;
    if (skip && l == UNMAPPED && r == UNMAPPED) continue;
    const auto [it, fresh] = index.try_emplace(Pair{l, r}, static_cast<std::uint32_t>(pairs.size()));
    if (fresh) {
      pairs.emplace_back(l, r);
      out.internal_to_originals.emplace_back();
      // Ids are visited in ascending order, so the representative is the smallest member and each
      // member list comes out sorted.
      out.representatives.push_back(static_cast<std::uint32_t>(i));
    }
    out.original_to_internal[i] = it->second;
    out.internal_to_originals[it->second].push_back(static_cast<std::uint32_t>(i));
  }
  const std::size_t k = pairs.size();
  if (k < 2) return out;
  std::vector<std::uint32_t> order(k);
  std::iota(order.begin(), order.end(), 0u);
  // Classes were numbered by first appearance; they are renumbered by pair, which makes the
  // numbers independent of where the pairs occur. Left {1,0} with right {0,0} first yields classes
  // 0, 1 and after ranking 1, 0.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return pairs[a] < pairs[b]; });
  std::vector<std::uint32_t> rank(k);
  for (std::uint32_t r = 0; r < k; ++r) rank[order[r]] = r;
  for (std::uint32_t& c : out.original_to_internal)
    if (c != UNMAPPED) c = rank[c];
  std::vector<std::vector<std::uint32_t>> members(k);
  std::vector<std::uint32_t> reps(k);
  // Members and representatives must move with the new numbers, or they would describe other
  // classes than original_to_internal does.
  for (std::size_t c = 0; c < k; ++c) {
    members[rank[c]] = std::move(out.internal_to_originals[c]);
    reps[rank[c]] = out.representatives[c];
  }
  out.internal_to_originals = std::move(members);
  out.representatives = std::move(reps);
  return out;
}

// Each old class lists the new classes that its original ids fall into, ascending and without
// repeats. Old classes {0,0,1} with new classes {2,1,2} give {{1,2},{2}}. Ids unmapped on either
// side contribute nothing.
ClassSplits class_splits_by_members(const ClassMap& old_map, std::span<const std::uint32_t> new_classes) {
  ClassSplits splits(old_map.class_count());
  const auto& classes = old_map.original_to_internal;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const std::uint32_t o = classes[i];
    if (o == UNMAPPED || i >= new_classes.size() || new_classes[i] == UNMAPPED) continue;
    if (o >= splits.size()) internal_stop("index out of range: class " + std::to_string(o) + " of " + std::to_string(splits.size()));
    splits[o].push_back(new_classes[i]);
  }
  for (auto& list : splits) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return splits;
}

// Files each new token class under the old class of its first member, so a new class appears in at
// most one list. A class whose first token the old map does not know is left out; no old weight
// can contribute to it.
ClassSplits class_splits_by_first_member(const IdMap& old_map,
                                         const std::vector<std::vector<std::uint32_t>>& new_token_members) {
  ClassSplits splits(old_map.tokens.class_count());
  for (std::size_t k = 0; k < new_token_members.size(); ++k) {
    if (new_token_members[k].empty()) continue;
    const std::uint32_t o = old_map.tokens.class_of(new_token_members[k].front());
    if (o == UNMAPPED || o >= splits.size()) continue;
    splits[o].push_back(static_cast<std::uint32_t>(k));
  }
  for (auto& list : splits) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return splits;
}

// Brings both sides to equal id maps, rewriting as few weights as it can. On return l and r are
// the same, whichever branch ran.
void reconcile_mapped_pair(WeightSlots left, IdMap& l, WeightSlots right, IdMap& r) {
  // Without weights on a side there is nothing to rewrite there, so its map is simply replaced and
  // no refinement is built.
  if (right.empty()) {
    r = l;
    return;
  }
  if (left.empty()) {
    l = r;
    return;
  }
  // Tested first, so when both maps describe the same partition the left weights and l stay
  // untouched and only the right side is renumbered.
  if (refines(l, r)) {
    reconcile_by_embedding(right, r, l);
    r = l;
    return;
  }
  if (refines(r, l)) {
    reconcile_by_embedding(left, l, r);
    l = r;
    return;
  }
  IdMap common = common_refinement(l, r);
  const std::uint32_t n = common.states.class_count();
  // Both splits are taken from the old maps, so they have to be built before l and r are
  // overwritten at the end.
  const SideSplits ls = splits_into(l, common.states, common.tokens);
  const SideSplits rs = splits_into(r, common.states, common.tokens);
  token_run_reconcile(left, ls.tsids, ls.tokens, n);
  token_run_reconcile(right, rs.tsids, rs.tokens, n);
  l = common;
  r = std::move(common);
}

// Always builds the refinement and rewrites both sides, even where one map already refines the
// other. The input maps stay unchanged; the caller must use the returned map with both sets of
// slots from then on.
IdMap reconcile_forced_common(WeightSlots left, const IdMap& l, WeightSlots right, const IdMap& r) {
  const bool profile = summary_profiling();
  const Clock::time_point start = Clock::now();
  IdMap common = common_refinement(l, r);
  const double build_ms = profile ? ms_since(start) : 0.0;
  Clock::time_point phase = Clock::now();
  const SideSplits ls = splits_into(l, common.states, common.tokens);
  const SideSplits rs = splits_into(r, common.states, common.tokens);
  const double maps_ms = profile ? ms_since(phase) : 0.0;
  const std::uint32_t n = common.states.class_count();
  phase = Clock::now();
  token_run_reconcile(left, ls.tsids, ls.tokens, n);
  const double left_ms = profile ? ms_since(phase) : 0.0;
  phase = Clock::now();
  token_run_reconcile(right, rs.tsids, rs.tokens, n);
  const double right_ms = profile ? ms_since(phase) : 0.0;
  if (profile) {
    using platform::format_ms;
    const auto count = [](std::uint32_t c) { return std::to_string(c); };
    platform::profile_line(
        "forced_common_reconcile",
        "left_weights=" + std::to_string(left.size()) + " right_weights=" + std::to_string(right.size()) +
            " left_tsids=" + count(l.states.class_count()) + " right_tsids=" + count(r.states.class_count()) +
            " common_tsids=" + count(n) + " left_tokens=" + count(l.tokens.class_count()) +
            " right_tokens=" + count(r.tokens.class_count()) + " common_tokens=" + count(common.tokens.class_count()) +
            " build_ms=" + format_ms(build_ms) + " maps_ms=" + format_ms(maps_ms) + " left_remap_ms=" +
            format_ms(left_ms) + " right_remap_ms=" + format_ms(right_ms) + " total_ms=" + format_ms(ms_since(start)) +
            " left_tsid_fanout=" + fanout(ls.tsids) + " right_tsid_fanout=" + fanout(rs.tsids) +
            " left_token_fanout=" + fanout(ls.tokens) + " right_token_fanout=" + fanout(rs.tokens));
  }
  return common;
}

// Returns pointers into the automata, not copies, so that remapping can overwrite weights in
// place. They last only while the state and transition containers are not resized or destroyed.
// Absent final weights give no slot.
std::vector<ds::Weight*> collect_mapped_dwa_weights(std::span<TerminalAutomaton> automata) {
  std::vector<ds::Weight*> slots;
  for (TerminalAutomaton& a : automata) {
    if (a.is_dwa()) {
      for (automata::DwaState& s : a.dwa.states) {
        if (s.final_weight) slots.push_back(&*s.final_weight);
        for (auto& [label, move] : s.transitions) slots.push_back(&move.weight);
      }
      continue;
    }
    // Here a label can lead to several weighted targets, and epsilon moves carry weights too; a
    // slot missed here would keep its old numbering after a reconcile.
    for (automata::NwaState& s : a.nwa.states) {
      if (s.final_weight) slots.push_back(&*s.final_weight);
      for (auto& [label, pairs] : s.transitions)
        for (automata::WeightedTarget& p : pairs) slots.push_back(&p.weight);
      for (automata::WeightedTarget& p : s.epsilon) slots.push_back(&p.weight);
    }
  }
  return slots;
}

}  // namespace quarvel::compiler::stages::mapped_artifact
