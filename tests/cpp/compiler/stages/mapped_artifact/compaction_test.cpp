/*
 * Tests mapped compaction from its small steps up to whole plans. Token classes and TSIDs are
 * merged and reordered through a Remap, which must reach both the weights and the class maps, or
 * the two would no longer agree on the raw ids they describe. Primitives and layouts are checked
 * on hand-worked cases, and the exact merge and exact layout searches against brute force on
 * seeded random input. Whole runs call plan_mapped_compaction, then apply_mapped_compaction with
 * that plan, and compare what the weights admit in raw ids, which compaction leaves unchanged,
 * before and after.
 */
#include "compiler/stages/mapped_artifact/compaction/compaction.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <set>
#include <tuple>

#include "compiler/stages/mapped_artifact/compaction/default_layout.hpp"
#include "compiler/stages/mapped_artifact/compaction/exact_layout.hpp"
#include "platform/errors.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::compiler::stages::mapped_artifact::compaction {
namespace {

using id_map_and_terminal_dwa::class_map_from_classes;
using id_map_and_terminal_dwa::class_map_is_consistent;
using id_map_and_terminal_dwa::UNMAPPED;
using test_support::ScopedEnv;

// Both bounds are inclusive, so {5, 5} is the single id 5.
RangeSet range_set(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  RangeSet s;
  for (const auto& [lo, hi] : ranges) s.insert_range(lo, hi);
  return s;
}
TokenSet tokens(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  return ds::intern_token_set(range_set(ranges));
}
// Each entry is first TSID, last TSID (inclusive) and token set; the tests list entries in
// ascending TSID order without overlap.
Weight weight(std::initializer_list<std::tuple<std::uint32_t, std::uint32_t, TokenSet>> entries) {
  ds::WeightBuilder b;
  for (const auto& [lo, hi, set] : entries) b.push(lo, hi, set);
  return b.finish();
}

Remap identity_of(std::uint32_t n) {
  Remap r(n);
  std::iota(r.begin(), r.end(), 0u);
  return r;
}

TEST(CompactionPrimitives, RunsSummariesAndImages) {
  EXPECT_TRUE(build_remap_runs({}).empty());
  // A run is first index, last index and shared value. Only neighbours join: in the next case the
  // two zeros at 0 and 2 stay separate runs.
  EXPECT_EQ(build_remap_runs(Remap{4, 4, 4}), (std::vector<RemapRun>{{0, 2, 4}}));
  EXPECT_EQ(build_remap_runs(Remap{0, 1, 0}), (std::vector<RemapRun>{{0, 0, 0}, {1, 1, 1}, {2, 2, 0}}));
  struct Flags {
    Remap remap;
    bool permutation, identity;
    std::uint64_t images;
  };
  // The image count is the largest image plus one, not the number of distinct images: {0, 2} gives
  // 3 and so is no permutation of two ids. The empty remap counts as both permutation and
  // identity.
  for (const Flags& f : std::vector<Flags>{{{1, 0}, true, false, 2}, {{0, 0}, false, false, 1},
                                           {{0, 2}, false, false, 3}, {{}, true, true, 0}}) {
    const RemapSummary s = summarize_remaps(f.remap, Remap{});
    EXPECT_EQ(s.tsid_permutation, f.permutation);
    EXPECT_EQ(s.tsid_identity, f.identity);
    EXPECT_EQ(s.tsid_image_count, f.images);
  }
  const std::vector<RemapRun> two{{0, 4, 1}, {5, 9, 0}};
  // Ids 0 to 4 become 1 and ids 5 to 9 become 0, which join into the one range 0 to 1.
  EXPECT_EQ(token_set_image(range_set({{0, 9}}), two), range_set({{0, 1}}));
  // Id 7 lies past the last run and has no image, so it is dropped.
  EXPECT_TRUE(token_set_image(range_set({{7, 7}}), std::vector<RemapRun>{{0, 5, 3}}).empty());
  // Runs met by several ranges give one value each, joined into ranges.
  EXPECT_EQ(token_set_image(range_set({{0, 0}, {3, 3}, {6, 8}}), build_remap_runs(Remap{2, 0, 0, 3, 0, 0, 4, 4, 9})),
            range_set({{2, 4}, {9, 9}}));
  // The order lists old classes by new position: class 2 comes first, then 0, then 1. Ids merged
  // into classes 0, 1, 1, 2 therefore get 1, 2, 2, 0.
  EXPECT_EQ(compose_order_with_merge(Remap{0, 1, 1, 2}, std::vector<std::size_t>{2, 0, 1}), (Remap{1, 2, 2, 0}));
  // Class 3 has no position in an order of one class, which stops instead of giving a wrong id.
  EXPECT_THROW(compose_order_with_merge(Remap{3}, std::vector<std::size_t>{0}), InternalStop);
}

TEST(CompactionPrimitives, RemapWeight) {
  const TokenSetTable none;
  const TokenSet a = tokens({{0, 1}}), b = tokens({{4, 4}});
  const RemapSummary any = summarize_remaps(Remap{1, 0}, Remap{0, 0, 1});
  // Full and empty weights stay as they are under a remap that changes both dimensions.
  EXPECT_TRUE(ds::weight_is_full(remap_weight(ds::full_weight(), any, none, none)));
  EXPECT_TRUE(ds::weight_is_empty(remap_weight(ds::empty_weight(), any, none, none)));
  const Weight w = weight({{0, 0, a}, {1, 1, b}});
  EXPECT_EQ(remap_weight(w, summarize_remaps(Remap{0, 1}, Remap{0, 1, 2, 3, 4}), none, none), w);
  // Merging TSIDs unites their sets.
  EXPECT_EQ(remap_weight(w, summarize_remaps(Remap{0, 0}, Remap{0, 1, 2, 3, 4}), none, none),
            weight({{0, 0, tokens({{0, 1}, {4, 4}})}}));
  // A permutation joins neighbours with equal sets.
  EXPECT_EQ(remap_weight(weight({{0, 0, a}, {1, 1, b}, {2, 2, a}}),
                         summarize_remaps(Remap{1, 2, 0}, Remap{0, 1, 2, 3, 4}), none, none),
            weight({{0, 1, a}, {2, 2, b}}));
  // Swapping two TSIDs inside one entry changes nothing, as both carry the same set.
  EXPECT_EQ(remap_weight(weight({{0, 1, a}}), summarize_remaps(Remap{1, 0}, Remap{0, 1}), none, none),
            weight({{0, 1, a}}));
  // Token remap only; a table entry wins over computing the image.
  const RemapSummary tokens_only = summarize_remaps(Remap{0, 1}, Remap{1, 0, 2, 3, 0});
  // Set {0, 1} maps onto itself because 0 and 1 swap, and token 4 becomes 0.
  EXPECT_EQ(remap_weight(w, tokens_only, none, none), weight({{0, 0, tokens({{0, 1}})}, {1, 1, tokens({{0, 0}})}}));
  TokenSetTable table;
  // The table is keyed by the address of the source set. The image {7} is deliberately not what
  // the remap would give, so seeing it proves the lookup; set a has no entry and is still
  // computed.
  table.emplace(b.get(), tokens({{7, 7}}));
  EXPECT_EQ(remap_weight(w, tokens_only, none, table), weight({{0, 0, tokens({{0, 1}})}, {1, 1, tokens({{7, 7}})}}));
}

TEST(CompactionPrimitives, RemapClassMapAndSignatures) {
  ClassMap map;
  map.original_to_internal = {UNMAPPED, 1, UNMAPPED, 0};
  map.internal_to_originals = {{3}, {1}};
  map.representatives = {3, 1};
  remap_class_map(map, Remap{0, 0}, 1);
  EXPECT_EQ(map.original_to_internal, (Remap{UNMAPPED, 0, UNMAPPED, 0}));
  // The merged class lists its raw ids in the order of the old classes, 3 from class 0 before 1
  // from class 1, and is not sorted.
  EXPECT_EQ(map.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{3, 1}}));
  // The representative comes from the first old class that was merged in, here 3 and not the
  // smaller 1.
  EXPECT_EQ(map.representatives, (Remap{3}));
  // A new class nothing maps to stays empty without a representative.
  ClassMap wide = class_map_from_classes({0, 1}, 2);
  // Old class 0 moves to 2 and old class 1 to 0, so no old class reaches the new class 1.
  remap_class_map(wide, Remap{2, 0}, 3);
  EXPECT_EQ(wide.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{1}, {}, {0}}));
  EXPECT_EQ(wide.representatives, (Remap{1, UNMAPPED, 0}));

  SignatureMap sigs;
  // The counter supplies the next new id and advances only when a signature is not found.
  std::uint32_t counter = 0;
  const std::vector<std::uint64_t> s1{1, 2}, s2{1, 3};
  EXPECT_EQ(intern_signature(s1, 7, sigs, counter), 0u);
  EXPECT_EQ(intern_signature(s2, 7, sigs, counter), 1u);
  EXPECT_EQ(intern_signature(s1, 7, sigs, counter), 0u);
  // The number beside the words is part of the lookup: s1 under 8 is new although s1 under 7
  // exists. Under the same 7, s1 and s2 still differ by their words.
  EXPECT_EQ(intern_signature(s1, 8, sigs, counter), 2u);
}

// Random distinct sets over n tokens, as single-range weights.
std::vector<Weight> random_set_weights(std::mt19937& rng, std::size_t sets, std::uint32_t n) {
  std::vector<Weight> out;
  std::set<std::vector<std::pair<std::uint32_t, std::uint32_t>>> seen;
  // Positions reach n + 3, so some ranges run past the last token and the merge has to cope with
  // ids outside its range.
  std::uniform_int_distribution<std::uint32_t> pos(0, n + 3);
  // Ends only when enough distinct sets are found, so callers must not ask for more than n + 4
  // positions can form from three ranges.
  while (out.size() < sets) {
    RangeSet s;
    for (int r = 0; r < 3; ++r) {
      std::uint32_t lo = pos(rng), hi = pos(rng);
      if (lo > hi) std::swap(lo, hi);
      s.insert_range(lo, hi);
    }
    // The key uses the ranges after joining, so two draws that cover the same tokens differently
    // count as one set and the requested number of sets is exact.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> key;
    for (const auto& r : s.ranges()) key.emplace_back(r.start, r.end);
    if (!seen.insert(key).second) continue;
    out.push_back(weight({{0, 0, ds::intern_token_set(std::move(s))}}));
  }
  return out;
}

// The classes by brute force: tokens with the same membership vector.
TokenMerge brute_force_merge(std::span<const Weight> weights, std::uint32_t n) {
  // One bit per distinct token set for each token; tokens with equal bit vectors cannot be told
  // apart by any weight.
  std::vector<std::vector<bool>> sig(n);
  std::vector<const RangeSet*> seen;
  for (const Weight& w : weights)
    for (const ds::WeightEntry& e : w->entries()) {
      // Interned sets are compared by address. Skipping a repeat only saves work, since a repeated
      // bit would not split a class.
      if (std::find(seen.begin(), seen.end(), e.tokens.get()) != seen.end()) continue;
      seen.push_back(e.tokens.get());
      for (std::uint32_t t = 0; t < n; ++t) sig[t].push_back(e.tokens->contains(t));
    }
  TokenMerge out;
  std::map<std::vector<bool>, std::uint32_t> ids;
  for (std::uint32_t t = 0; t < n; ++t) {
    // The size is read before the insertion, so classes are numbered from 0 by their lowest token.
    // The tests compare ids directly, so the merge under test must number them the same way.
    auto [it, inserted] = ids.try_emplace(sig[t], static_cast<std::uint32_t>(ids.size()));
    out.classes.push_back(it->second);
  }
  out.class_count = ids.size();
  return out;
}

TEST(ExactTokenMerge, SmallCases) {
  EXPECT_TRUE(exact_token_merge_sweep({}, 0).classes.empty());
  // Neither weight contributes a token set, so nothing separates the tokens and all three share
  // class 0.
  const std::vector<Weight> nothing{ds::full_weight(), ds::empty_weight()};
  const TokenMerge none = exact_token_merge_sweep(nothing, 3);
  EXPECT_EQ(none.classes, (Remap{0, 0, 0}));
  EXPECT_EQ(none.class_count, 1u);
  // The set 20 to 30 lies wholly above the ten tokens and splits nothing; only token 5 leaves
  // class 0.
  const std::vector<Weight> five{weight({{0, 0, tokens({{5, 5}})}}), weight({{2, 3, tokens({{20, 30}})}})};
  const TokenMerge m = exact_token_merge_sweep(five, 10);
  EXPECT_EQ(m.classes, (Remap{0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(m.class_count, 2u);
  // A set that holds every token separates none of them.
  const std::vector<Weight> whole{weight({{0, 0, tokens({{0, 9}})}})};
  EXPECT_EQ(exact_token_merge_sweep(whole, 10).class_count, 1u);
}

TEST(ExactTokenMerge, StrategiesAgreeWithBruteForce) {
  std::mt19937 rng(11);
  // 64 sets take the one-word sweep; 65 and 200 the multi-word sweep or the
  // matrix; 200 sets over 40 tokens exceed 2N events (counting sort).
  for (const auto& [sets, n] : std::vector<std::pair<std::size_t, std::uint32_t>>{{5, 12}, {64, 300}, {65, 300}, {200, 40}}) {
    const std::vector<Weight> weights = random_set_weights(rng, sets, n);
    const TokenMerge expected = brute_force_merge(weights, n);
    // The switch may choose another strategy but must not change the classes or their numbers.
    for (const char* sweep : {"1", "0", "false", " off "}) {
      ScopedEnv env("QUARVEL_EXACT_TOKEN_MERGE_SWEEP", std::string(sweep));
      const TokenMerge got = exact_token_merge_sweep(weights, n);
      EXPECT_EQ(got.classes, expected.classes) << sets << " sets, sweep=" << sweep;
      EXPECT_EQ(got.class_count, expected.class_count);
    }
  }
}

TEST(DefaultLayout, MembershipExampleAndSortRules) {
  // Images {1,2}, {0,1}, {3} over four singleton classes.
  const std::vector<Weight> weights{weight({{0, 0, tokens({{1, 2}})}, {1, 1, tokens({{0, 1}})}, {2, 2, tokens({{3, 3}})}})};
  // Class 0 is in image 1, class 1 in images 0 and 1, class 2 in image 0 and class 3 in image 2.
  // Sorting these lists gives the order 2, 1, 0, 3, so class 0 moves to 2 and class 2 to 0.
  const Remap remap = order_token_classes_by_membership(weights, Remap{0, 1, 2, 3}, 4);
  EXPECT_EQ(remap, (Remap{2, 1, 0, 3}));
  const RemapSummary s = summarize_remaps(Remap{}, remap);
  for (const auto& [source, image] : std::vector<std::pair<RangeSet, RangeSet>>{
           {range_set({{1, 2}}), range_set({{0, 1}})}, {range_set({{0, 1}}), range_set({{1, 2}})}, {range_set({{3, 3}}), range_set({{3, 3}})}})
    EXPECT_EQ(token_set_image(source, s.token_runs), image);
  // MinHash: no ids sorts last; equal signatures put the larger count first.
  const MinHashSignature none{~0ull, ~0ull, ~0ull, ~0ull}, some{1, 2, 3, 4};
  // Class 2 precedes class 1 by its count of 3 against 1; classes 0 and 3 tie completely and keep
  // their index order.
  EXPECT_EQ(sort_classes_by_signature({none, some, some, none}, {0, 1, 3, 0}), (std::vector<std::size_t>{2, 1, 0, 3}));
  // Membership lists compare lexicographically, so the empty list comes first and {0} precedes {0,
  // 2}, which precedes {1}.
  EXPECT_EQ(sort_classes_by_membership({{0, 2}, {}, {0}, {1}}), (std::vector<std::size_t>{1, 2, 0, 3}));
  EXPECT_EQ(minhash_keys(0)[0], 0u);
  // n < 2 and weights without sets leave the merge as it is.
  EXPECT_EQ(order_token_classes_by_minhash(weights, Remap{0, 0}, 1), (Remap{0, 0}));
  EXPECT_EQ(order_tsid_classes_by_minhash(std::vector<Weight>{ds::full_weight()}, Remap{1, 0}, 2, 4), (Remap{1, 0}));
}

// Every (raw lexer state, raw token) pair that a weight admits, read
// through the id map; FULL stands for itself.
using Denotation = std::set<std::pair<std::uint32_t, std::uint32_t>>;
// Reading through the map makes weights comparable across compactions: internal ids may change on
// both sides, but the raw pairs must not.
Denotation denotation(const Weight& w, const IdMap& map) {
  Denotation out;
  // The marker pair cannot be mistaken for an admitted one, since the loops below only emit
  // indexes into the two maps.
  if (ds::weight_is_full(w)) return {{UNMAPPED, UNMAPPED}};
  for (std::uint32_t s = 0; s < map.states.original_to_internal.size(); ++s) {
    const std::uint32_t t = map.states.original_to_internal[s];
    // A raw state without a TSID admits nothing and must not be used to look up the weight.
    if (t == UNMAPPED) continue;
    const TokenSet set = ds::weight_token_set_at(w, t);
    for (std::uint32_t v = 0; v < map.tokens.original_to_internal.size(); ++v) {
      const std::uint32_t k = map.tokens.original_to_internal[v];
      if (k != UNMAPPED && set->contains(k)) out.emplace(s, v);
    }
  }
  return out;
}

// An id map together with the weights written in its internal ids; one is meaningless without the
// other.
struct Artifact {
  IdMap map;
  std::vector<Weight> slots;
};

Artifact random_artifact(std::mt19937& rng) {
  std::uniform_int_distribution<std::uint32_t> pick(0, 1000);
  const std::uint32_t tsids = 1 + pick(rng) % 7, toks = 1 + pick(rng) % 12;
  auto random_map = [&](std::uint32_t raw, std::uint32_t classes) {
    std::vector<std::uint32_t> of(raw);
    // The first ids take one class each, so no class is empty. Later ids are unmapped about one
    // time in five and otherwise join a random class.
    for (std::uint32_t i = 0; i < raw; ++i) of[i] = i < classes ? i : (pick(rng) % 5 == 0 ? UNMAPPED : pick(rng) % classes);
    return class_map_from_classes(std::move(of), classes);
  };
  Artifact a{{random_map(tsids + 2, tsids), random_map(toks + 3, toks)}, {}};
  // Rows draw from just four sets, so sets recur across TSIDs and weights and leave tokens that
  // can merge.
  std::vector<TokenSet> pool;
  for (int i = 0; i < 4; ++i) {
    RangeSet s;
    for (int r = 0; r < 2; ++r) {
      std::uint32_t lo = pick(rng) % toks, hi = pick(rng) % toks;
      s.insert_range(std::min(lo, hi), std::max(lo, hi));
    }
    pool.push_back(ds::intern_token_set(std::move(s)));
  }
  // Some TSIDs copy the rows of the one before, so that they can merge.
  std::vector<std::uint32_t> twin(tsids);
  // twin[t - 1] is already resolved to the start of its chain: if 1 copies 0 and 2 copies 1, both
  // point to 0. The source is therefore always a smaller TSID, whose row is filled before it is
  // copied.
  for (std::uint32_t t = 0; t < tsids; ++t) twin[t] = t > 0 && pick(rng) % 2 ? twin[t - 1] : t;
  std::vector<Weight> distinct{ds::full_weight(), ds::empty_weight()};
  for (int i = 0; i < 5; ++i) {
    // A row left without a value is not pushed, so the weight has no entry for that TSID.
    std::vector<std::optional<TokenSet>> rows(tsids);
    for (std::uint32_t t = 0; t < tsids; ++t)
      if (twin[t] != t) rows[t] = rows[twin[t]];
      else if (pick(rng) % 3) rows[t] = pool[pick(rng) % pool.size()];
    ds::WeightBuilder b;
    for (std::uint32_t t = 0; t < tsids; ++t)
      if (rows[t]) b.push(t, t, *rows[t]);
    distinct.push_back(b.finish());
  }
  // Twelve slots share seven candidates, so some slots must repeat a weight.
  for (int i = 0; i < 12; ++i) a.slots.push_back(distinct[pick(rng) % distinct.size()]);
  return a;
}

TEST(MappedCompaction, ApplyingAPlanKeepsWhatEveryWeightAdmits) {
  std::mt19937 rng(5);
  int merged_tokens = 0, merged_tsids = 0;
  for (int round = 0; round < 150; ++round) {
    const Artifact source = random_artifact(rng);
    // The four low bits choose the options and round % 3 the layout switch. The pair repeats after
    // 48 rounds, so 150 rounds meet every combination at least three times.
    const int options = round % 16;
    // Every third round of the expensive plans takes a searched layout.
    const char* searched[] = {nullptr, "QUARVEL_GLOBALLY_EXACT_COMPACTION", "QUARVEL_ALMOST_OPTIMAL_COMPACTION"};
    // Remainder 0 unsets the globally exact switch, 1 sets it to "1", and 2 sets the
    // almost-optimal switch instead.
    ScopedEnv layout(searched[round % 3] ? searched[round % 3] : "QUARVEL_GLOBALLY_EXACT_COMPACTION",
                     searched[round % 3] ? std::optional<std::string>("1") : std::nullopt);
    // Round 13 is 8 + 4 + 1, hence expensive, keep and skip without order.
    const bool expensive = options & 1, order = options & 2, keep = options & 4, skip = options & 8;
    Artifact a = source;
    // These pointers go into a.slots, which must not be resized while they are in use; the copy in
    // source keeps the weights as they were.
    std::vector<Weight*> slots;
    for (Weight& w : a.slots) slots.push_back(&w);
    const MappedCompactionPlan plan = plan_mapped_compaction(slots, a.map, expensive, order, keep, skip);
    // Planning twice before anything is applied checks that the plan depends only on its input.
    const MappedCompactionPlan again = plan_mapped_compaction(slots, a.map, expensive, order, keep, skip);
    EXPECT_EQ(plan.tsid_remap, again.tsid_remap);
    EXPECT_EQ(plan.token_remap, again.token_remap);
    const AppliedCompaction applied = apply_mapped_compaction(slots, a.map, true, plan);
    EXPECT_EQ(applied.tokens_after, a.map.tokens.class_count());
    EXPECT_EQ(applied.tsids_after, a.map.states.class_count());
    EXPECT_LE(applied.tokens_after, applied.tokens_before);
    EXPECT_LE(applied.tsids_after, applied.tsids_before);
    ASSERT_TRUE(applied.interned_ranges);
    // Counts the rounds that really shrank, so that the checks after the loop can reject a fixture
    // in which nothing merges.
    merged_tokens += applied.tokens_after < applied.tokens_before;
    merged_tsids += applied.tsids_after < applied.tsids_before;
    EXPECT_TRUE(class_map_is_consistent(a.map.states));
    EXPECT_TRUE(class_map_is_consistent(a.map.tokens));
    // The searched layouts ignore the order options.
    if (skip && !(expensive && searched[round % 3])) EXPECT_EQ(plan.tsid_count, source.map.states.class_count());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // The central property: ids and sets may be rewritten, but each slot admits the same raw
      // state and token pairs as before.
      ASSERT_EQ(denotation(a.slots[i], a.map), denotation(source.slots[i], source.map))
          << "round " << round << " slot " << i;
      // Every weight stays within the new id spaces.
      if (!ds::weight_is_full(a.slots[i]))
        for (const ds::WeightEntry& e : a.slots[i]->entries()) {
          EXPECT_LT(e.end, plan.tsid_count);
          // Range ends are inclusive, so the last one must be below the count, not equal to it.
          EXPECT_LT(e.tokens->ranges().back().end, plan.token_count);
        }
    }
  }
  // The fixture exercises real merges in both dimensions.
  EXPECT_GT(merged_tokens, 20);
  EXPECT_GT(merged_tsids, 20);
}

// A symmetric k by k table with a zero diagonal. Values from 0 to 3 make ties frequent, which
// tests the tie rules, and zeros leave some pairs unconnected.
ComponentTable random_table(std::mt19937& rng, std::size_t k) {
  std::vector<std::uint64_t> s(k * k, 0);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j) s[i * k + j] = s[j * k + i] = rng() % 4;
  return component_table(std::move(s), k);
}

// The best score and the lexicographically smallest path reaching it.
std::pair<std::uint64_t, Path> brute_force_layout(const ComponentTable& t) {
  Path p(t.k);
  // The search must start from the ascending path: next_permutation then visits all paths in
  // lexicographic order, and the strict comparison below keeps the first of equal scores.
  std::iota(p.begin(), p.end(), std::size_t{0});
  std::pair<std::uint64_t, Path> best{path_score(t, p), p};
  while (std::next_permutation(p.begin(), p.end()))
    if (path_score(t, p) > best.first) best = {path_score(t, p), p};
  return best;
}

TEST(SearchedLayout, ExactSearchesAgainstBruteForce) {
  std::mt19937 rng(3);
  int searched = 0;
  for (int round = 0; round < 40; ++round) {
    // Sizes run from 2 to 7, so brute force tries at most 5040 paths.
    const ComponentTable t = random_table(rng, 2 + round % 6);
    const auto [score, lexmin] = brute_force_layout(t);
    // Only the score is compared, because the subset program may return another path with the same
    // score.
    EXPECT_EQ(path_score(t, order_component_by_subsets(t)), score);
    ::testing::internal::CaptureStderr();
    const Path bnb = order_component_by_branch_and_bound(t);
    const Path almost = order_component_almost_optimal(t, "token");
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(path_score(t, bnb), score);
    // A search that runs (no tight incumbent) ends at the smallest best path.
    const bool tight = lines.find("groups=" + std::to_string(t.k) + " proven=upper_bound_tight") != std::string::npos;
    // With a tight bound the incumbent is returned without a search, and it may be a different
    // path of equal score.
    if (!tight) EXPECT_EQ(bnb, lexmin) << lines;
    searched += !tight;
    EXPECT_LE(path_score(t, almost), score);
    std::vector<std::uint8_t> none(t.k, 0);
    // With no flag set and no end group given, the bound covers whole paths and must not fall
    // below the best score.
    EXPECT_GE(path_upper_bound(t, none, std::nullopt), score);
    Path sorted = almost;
    std::sort(sorted.begin(), sorted.end());
    // An all-zero table gives the groups equal strength, so the expected order is 0 to k - 1;
    // equality shows that the path visits each group exactly once.
    EXPECT_EQ(sorted, strength_order(component_table(std::vector<std::uint64_t>(t.k * t.k, 0), t.k)));
  }
  // Without this check, rounds that all ended on a tight bound would leave the smallest-path rule
  // untested.
  EXPECT_GT(searched, 5);
  // A component far beyond any exhaustive search still ends, with a path
  // at least as good as the heuristic incumbent.
  const ComponentTable wide = random_table(rng, 60);
  Path incumbent = greedy_path_multistart(wide);
  two_opt_improve(wide, incumbent);
  relocate_improve(wide, incumbent);
  ::testing::internal::CaptureStderr();
  const Path large = order_component_by_branch_and_bound(wide);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(large.size(), 60u);
  EXPECT_GE(path_score(wide, large), path_score(wide, incumbent));
  // Two groups: the subset program puts the larger member first, the
  // almost-optimal search keeps (0, 1); both reach the bound.
  const ComponentTable two = component_table({0, 5, 5, 0}, 2);
  EXPECT_EQ(order_component_by_subsets(two), (Path{1, 0}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(order_component_almost_optimal(two, "TSID"), (Path{0, 1}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("groups=2 score=5 upper_bound=5 proven=upper_bound_tight"), std::string::npos) << err;
  // The final line is absent because the bound already proved the first path.
  EXPECT_EQ(err.find("final_score"), std::string::npos);
}

TEST(SearchedLayout, ComponentsLimitsAndFallbacks) {
  // Groups 3 and 5 connected among 0..5.
  std::vector<std::uint64_t> table(36, 0);
  // Row-major cells (3, 5) and (5, 3) are both set, as the table must be symmetric.
  table[3 * 6 + 5] = table[5 * 6 + 3] = 2;
  {
    ScopedEnv almost("QUARVEL_ALMOST_OPTIMAL_COMPACTION", std::string("1"));
    ::testing::internal::CaptureStderr();
    // The connected pair stands at the place of its smallest member, 3, so 5 moves ahead of the
    // unconnected 4.
    EXPECT_EQ(search_group_layout(table, 6, "token"), (std::vector<std::size_t>{0, 1, 2, 3, 5, 4}));
    ::testing::internal::GetCapturedStderr();
  }
  // Unsets the switch for the rest of the test, so the searches below take the exact path.
  ScopedEnv exact("QUARVEL_ALMOST_OPTIMAL_COMPACTION", std::nullopt);
  // The exact search puts 5 before 3, the order the subset program gives for two groups, at the
  // same place in the layout.
  EXPECT_EQ(search_group_layout(table, 6, "token"), (std::vector<std::size_t>{0, 1, 2, 5, 3, 4}));
  EXPECT_EQ(search_group_layout(std::vector<std::uint64_t>(9, 0), 3, "token"), (std::vector<std::size_t>{0, 1, 2}));
  // The subset program only where its 64-bit masks and tables fit; larger
  // components (and any limit above 63) go to the branch and bound.
  EXPECT_TRUE(subset_program_fits(20, 20));
  EXPECT_FALSE(subset_program_fits(21, 20));
  // Raising the limit to 1000 does not admit 21 groups, so a fixed size cap applies besides the
  // limit passed in.
  EXPECT_FALSE(subset_program_fits(21, 1000));
  EXPECT_FALSE(subset_program_fits(64, 1000));
  EXPECT_FALSE(subset_program_fits(2, 1));
  // A pair table too large to hold: the dimension takes the default layout.
  const std::uint32_t n = 8193;
  const std::vector<Weight> weights{weight({{0, 0, tokens({{5, 9}, {100, 100}})}, {1, 1, tokens({{7, 200}})}})};
  // With the identity merge every token is a class of its own, so a full pair table would need
  // 8193 times 8193, or 67,125,249, cells.
  EXPECT_EQ(order_token_classes_by_search(weights, identity_of(n), n),
            order_token_classes_by_minhash(weights, identity_of(n), n));
}

TEST(MappedCompaction, TsidMergeEdgeCases) {
  IdMap map{class_map_from_classes({0, 1, 2}, 3), class_map_from_classes({0, 1}, 2)};
  // No weight: every TSID shares the empty signature.
  EXPECT_EQ(plan_mapped_compaction({}, map, false, true, false, false).tsid_remap, (Remap{0, 0, 0}));
  // The last flag turns TSID merging off, so TSIDs stay apart even with equal, empty signatures.
  EXPECT_EQ(plan_mapped_compaction({}, map, false, true, false, true).tsid_remap, (Remap{0, 1, 2}));
  // Nothing merges: the signature order stands unless identity is asked for.
  Weight w = weight({{0, 0, tokens({{1, 1}})}, {1, 1, tokens({{0, 0}})}});
  Weight* slot = &w;
  const MappedCompactionPlan sorted = plan_mapped_compaction({&slot, 1}, map, false, true, false, false);
  EXPECT_EQ(sorted.tsid_count, 3u);
  // TSID 2 occurs in no entry; its empty signature sorts first and gives it id 0, which moves
  // TSIDs 0 and 1 up to 1 and 2.
  EXPECT_EQ(sorted.tsid_remap, (Remap{1, 2, 0}));
  EXPECT_TRUE(sorted.planned->weights.empty());
  // The keep flag replaces that order by the identity, which is possible here because no two TSIDs
  // merge.
  EXPECT_EQ(plan_mapped_compaction({&slot, 1}, map, false, true, true, false).tsid_remap, (Remap{0, 1, 2}));
  // Groups are numbered by sorted signature: empty is 0, {1} is 1, {1, 2} is 2 and {3} is 3,
  // shared by the first and last TSID.
  EXPECT_EQ(group_tsids_by_signature({{3}, {}, {1, 2}, {1}, {3}}).classes, (Remap{3, 0, 2, 1, 3}));
  IdMap none{class_map_from_classes({}, 0), class_map_from_classes({0}, 1)};
  // Without lexer states the count is 0, even though the weight still has entries.
  EXPECT_EQ(plan_mapped_compaction({&slot, 1}, none, false, true, false, false).tsid_count, 0u);
}

TEST(MappedCompaction, IdentityPlanLeavesTheArtifactAlone) {
  IdMap map{class_map_from_classes({0, 1}, 2), class_map_from_classes({0, 1}, 2)};
  Weight w = weight({{0, 0, tokens({{0, 0}})}, {1, 1, tokens({{1, 1}})}});
  const Weight before = w;
  Weight* slot = &w;
  // With ordering off and identity kept, and each token in a different set, both remaps come out
  // as the identity.
  const MappedCompactionPlan plan = plan_mapped_compaction({&slot, 1}, map, false, false, true, true);
  const IdMap map_before = map;
  const AppliedCompaction applied = apply_mapped_compaction({&slot, 1}, map, false, plan);
  EXPECT_EQ(w, before);
  EXPECT_EQ(map, map_before);
  // The remap is reported even when it changes nothing, so callers can apply it without a special
  // case.
  EXPECT_EQ(applied.token_remap, (Remap{0, 1}));
  EXPECT_FALSE(applied.interned_ranges);
}

TEST(MappedCompaction, SwitchReadsAndProfileLines) {
  // Only unset, empty, "0" and "false" are off, ignoring case and outer blanks. "no" and "off"
  // therefore turn this switch on.
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"", false}, {" 0 ", false}, {"FALSE", false}, {"no", true}, {"off", true}, {"1", true}})
  {
    ScopedEnv env("QUARVEL_GLOBALLY_EXACT_COMPACTION", value);
    EXPECT_EQ(env_switch("QUARVEL_GLOBALLY_EXACT_COMPACTION"), on);
  }
  ScopedEnv profile("QUARVEL_PROFILE_COMPILE", std::string("1"));
  IdMap map{class_map_from_classes({0, 1}, 2), class_map_from_classes({0, 1, 2}, 3)};
  // Both TSIDs carry the same set and merge, 2 to 1. Tokens 0 and 1 are in the set and merge while
  // token 2 is not, 3 to 2. The profile line below reports these counts.
  Weight w = weight({{0, 1, tokens({{0, 1}})}});
  Weight* slot = &w;
  ::testing::internal::CaptureStderr();
  const MappedCompactionPlan plan = plan_mapped_compaction({&slot, 1}, map, true, true, false, false);
  apply_mapped_compaction({&slot, 1}, map, true, plan);
  // The capture spans both calls, since planning and applying each write profile lines.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quarvel/profile][mapped_compaction_plan] weights=1 unique_weights=1 tsids_before=2 "
                     "tsids_after=1 tokens_before=3 tokens_after=2 expensive_layout=true"),
            std::string::npos)
      << err;
  for (const char* line : {"[mapped_compaction_default_detail] unique_weights=1", "[mapped_compaction_token_remap] token_sets=1",
                           "[mapped_compaction_apply] weights=1", "[mapped_compaction_apply_detail] weights=1"})
    EXPECT_NE(err.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace quarvel::compiler::stages::mapped_artifact::compaction
