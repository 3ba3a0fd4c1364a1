/*
 * Checks weight union, intersection, difference, subset and disjointness in two ways: against a
 * dense map model on random operands, and against hand-written examples and short-cut cases. In
 * the property tests the model functions compute the expected content and weight_of turns it back
 * into a weight. Equal content is interned as one record, so comparing with == holds the public,
 * core, memo and uncached variants to the same expected record. FULL is kept out of the model
 * comparisons, because it acts as a universal weight while the model sees a single point.
 */
#include <gtest/gtest.h>

#include "ds/weight_intersection.hpp"
#include "ds/weight_union.hpp"
#include "weight_fixtures.hpp"

namespace quarvel::ds {
namespace {

using testing::Model;
using testing::model_of;
using testing::RandomWeights;
using testing::ts;
using testing::w;
using testing::weight_of;

// Starts from a copy of a; out[t] creates the TSIDs that only b has. For example {1:{2}} and
// {1:{3}, 4:{5}} give {1:{2,3}, 4:{5}}.
Model model_union(const Model& a, const Model& b) {
  Model out = a;
  for (const auto& [t, s] : b) out[t].insert(s.begin(), s.end());
  return out;
}
Model model_intersection(const Model& a, const Model& b) {
  Model out;
  for (const auto& [t, s] : a) {
    auto it = b.find(t);
    if (it == b.end()) continue;
    std::set<std::uint32_t> i;
    for (auto x : s)
      if (it->second.count(x)) i.insert(x);
    // A TSID left without tokens must not stay in the map. model_of produces no such key, and the
    // tests read emptiness of the whole map as "nothing in common".
    if (!i.empty()) out[t] = i;
  }
  return out;
}
// Copies a's set for a TSID and erases b's tokens from it, so TSIDs found only in b have no
// effect. For example {1:{2,3}, 4:{5}} minus {1:{3}, 4:{5}} leaves {1:{2}}.
Model model_difference(const Model& a, const Model& b) {
  Model out;
  for (const auto& [t, s] : a) {
    std::set<std::uint32_t> d = s;
    if (auto it = b.find(t); it != b.end())
      for (auto x : it->second) d.erase(x);
    if (!d.empty()) out[t] = d;
  }
  return out;
}

// Random small weights (never FULL-shaped: no TSID carries only the
// sentinel by chance often enough to matter, and a FULL shape is skipped).
TEST(WeightAlgebraPropertyTest, AgreesWithDenseModel) {
  RandomWeights gen(11);
  // The memos outlive the rounds, so the memo variants also run while holding results for earlier
  // operand pairs. A key that confused two pairs could show up here.
  WeightOpMemos memos;
  for (int round = 0; round < 1500; ++round) {
    Model ma = gen.model(), mb = gen.model();
    Weight a = weight_of(ma), b = weight_of(mb);
    // {MAX_U32: {MAX_U32}} interns to the FULL record. Intersecting with it returns the other
    // operand, which the point model would not predict.
    if (weight_is_full(a) || weight_is_full(b)) continue;
    // The round trip shows that weight_of and model_of lose nothing for this operand, so a later
    // mismatch points at the operation.
    ASSERT_EQ(model_of(a), ma);
    Weight u = weight_of(model_union(ma, mb));
    Weight i = weight_of(model_intersection(ma, mb));
    Weight d = weight_of(model_difference(ma, mb));
    // Equal content is the same record, so identity is the check.
    EXPECT_EQ(union_two_weights(a, b), u);
    // Swapped operands must reach the same record; the uncached intersection below is swapped for
    // the same reason.
    EXPECT_EQ(union_two_weights(b, a), u);
    EXPECT_EQ(union_two_weights_core(a, b), u);
    EXPECT_EQ(union_two_weights_memo(memos.unions, a, b), u);
    EXPECT_EQ(intersect_weights(a, b), i);
    EXPECT_EQ(intersect_weights_uncached(b, a), i);
    EXPECT_EQ(intersect_weights_memo(memos, a, b), i);
    EXPECT_EQ(intersect_weight_prepared(a, prepare_weight(b)), i);
    EXPECT_EQ(intersect_weight_prepared_core(b, a->entries()), i);
    EXPECT_EQ(subtract_weights(a, b), d);
    EXPECT_EQ(subtract_weights_memo(memos, a, b), d);
    // The predicates have no model of their own: a is a subset when a minus b is empty, and the
    // two are disjoint when their intersection is empty.
    EXPECT_EQ(weight_is_subset(a, b), model_difference(ma, mb).empty());
    EXPECT_EQ(weights_are_disjoint(a, b), model_intersection(ma, mb).empty());
    // Content equality is checked against the model, then against handle equality, which must give
    // the same answer for interned weights.
    EXPECT_EQ(weight_eq(a, b), ma == mb);
    EXPECT_EQ(weight_eq(a, b), a == b);
  }
}

TEST(WeightAlgebraPropertyTest, CollectionUnionAgreesWithModel) {
  RandomWeights gen(5);
  for (int round = 0; round < 300; ++round) {
    // Sizes run from 0 to 8 in turn, so empty collections and single operands come up regularly.
    std::size_t n = round % 9;
    std::vector<Weight> ws;
    Model all;
    for (std::size_t k = 0; k < n; ++k) {
      Model m = gen.model();
      Weight x = weight_of(m);
      // Skipping also skips the repeat below, so ws can end up with fewer than n operands, or
      // none.
      if (weight_is_full(x)) continue;
      all = model_union(all, m);
      ws.push_back(x);
      // x was just pushed, so front() exists. The model needs no update, because uniting a weight
      // a second time changes nothing.
      if (k % 3 == 2) ws.push_back(ws.front());  // repeats
    }
    Weight expected = weight_of(all);
    EXPECT_EQ(union_weights(std::span<const Weight>(ws)), expected);
    EXPECT_EQ(union_weights_no_fold(std::span<const Weight>(ws)), expected);
    WeightUnionMemo memo;
    EXPECT_EQ(union_weights_memo(memo, std::span<const Weight>(ws)), expected);
    // The n-ary path is called here only with at least one operand; the other entry points also
    // take the empty collection.
    if (!ws.empty()) EXPECT_EQ(union_weights_nary(std::span<const Weight>(ws)), expected);
  }
}

// 63 entries go through the stretch scan, 64 through the event sweep; both
// must give the per-TSID union, coalesced.
TEST(WeightAlgebraPropertyTest, NaryPathsAgreeAtTheThreshold) {
  for (std::size_t total : {63u, 64u, 65u}) {
    std::vector<Weight> ws;
    Model all;
    for (std::size_t k = 0; k < total; ++k) {
      // One entry per operand, so the operands hold exactly `total` entries.
      Model m;
      // Operand 8, for instance, covers TSIDs 1 to 4 with tokens {8, 40}. Token 40 is in every
      // operand, so overlapping sets share a token as well as differing.
      std::uint32_t lo = static_cast<std::uint32_t>(k % 7), hi = lo + static_cast<std::uint32_t>(k % 5);
      // Every ninth operand moves to the top of the range: k = 0 covers only MAX_U32, k = 9 covers
      // MAX_U32 - 1 to MAX_U32.
      if (k % 9 == 0) lo = MAX_U32 - static_cast<std::uint32_t>(k % 2), hi = MAX_U32;
      // The counter is 64 bits wide because a 32-bit one could never exceed hi = MAX_U32, and the
      // loop would not end.
      for (std::uint64_t t = lo; t <= hi; ++t) m[static_cast<std::uint32_t>(t)] = {static_cast<std::uint32_t>(k % 11), 40};
      all = model_union(all, m);
      ws.push_back(weight_of(m));
    }
    std::size_t entries = 0;
    for (const Weight& x : ws) entries += x->size();
    // Guards the setup: if an operand had split into several entries, the total would no longer
    // sit at the threshold being tested.
    ASSERT_EQ(entries, total);
    Weight expected = weight_of(all);
    EXPECT_EQ(union_weights_nary(std::span<const Weight>(ws)), expected) << entries << " entries";
    EXPECT_EQ(union_weights_no_fold(std::span<const Weight>(ws)), expected);
  }
}

TEST(WeightAlgebraTest, UnionWorkedExamples) {
  TokenSet X = ts({{1, 1}}), Y = ts({{2, 2}}), Z = ts({{3, 3}});
  TokenSet XY = union_token_sets(X, Y), YZ = union_token_sets(Y, Z);
  // Overlaps split and touching runs with the same set join. In the last case X and Y unite to XY
  // at TSID 7, which equals the set at TSID 8, so one run 7 to 8 remains.
  struct Case {
    std::vector<Weight> inputs;
    Weight expected;
  } cases[] = {
      {{w({{0, 3, X}}), w({{4, 9, X}})}, w({{0, 9, X}})},
      {{w({{0, 5, X}}), w({{3, 9, Y}})}, w({{0, 2, X}, {3, 5, XY}, {6, 9, Y}})},
      {{w({{0, 1, X}, {10, 11, Y}}), w({{5, 6, Z}})}, w({{0, 1, X}, {5, 6, Z}, {10, 11, Y}})},
      {{w({{MAX_U32, MAX_U32, X}}), w({{0, 0, Y}})}, w({{0, 0, Y}, {MAX_U32, MAX_U32, X}})},
      {{w({{0, 9, X}}), w({{5, 14, Y}}), w({{10, 19, Z}})}, w({{0, 4, X}, {5, 9, XY}, {10, 14, YZ}, {15, 19, Z}})},
      {{w({{7, 7, X}}), w({{7, 7, Y}}), w({{8, 8, XY}})}, w({{7, 8, XY}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(union_weights(std::span<const Weight>(c.inputs)), c.expected);
    if (c.inputs.size() == 2) EXPECT_EQ(union_two_weights(c.inputs[0], c.inputs[1]), c.expected);
  }
  // refs points into the by-value vector, which lives until the lambda returns. The loop must bind
  // by reference, or the pointers would outlive the loop variable.
  auto single = [](std::vector<Weight> in) {
    std::vector<const Weight*> refs;
    for (auto& x : in) refs.push_back(&x);
    return union_single_tsid_weights(refs);
  };
  // No result comes back for an input at MAX_U32, for a run over two TSIDs, or for an input with
  // two entries.
  EXPECT_FALSE(single({w({{MAX_U32, MAX_U32, X}})}));
  EXPECT_FALSE(single({w({{1, 2, X}})}));
  EXPECT_FALSE(single({w({{1, 1, X}, {3, 3, X}})}));
  TokenSetListMemo memo;
  std::vector<const TokenSet*> none;
  EXPECT_FALSE(union_token_set_list(none, memo));
}

// EMPTY is the neutral operand, FULL absorbs the others, and repeats collapse to one operand.
TEST(WeightAlgebraTest, CollectionUnionShortCuts) {
  TokenSet X = ts({{1, 1}}), Y = ts({{2, 2}});
  Weight a = w({{0, 1, X}, {5, 5, Y}}), b = w({{3, 3, X}, {9, 9, Y}});
  Weight E = empty_weight(), F = full_weight();
  EXPECT_EQ(union_weights(std::span<const Weight>()), E);
  EXPECT_EQ(union_weights(std::vector<Weight>{E, E}), E);
  EXPECT_EQ(union_weights(std::vector<Weight>{E, a, E}), a);
  EXPECT_EQ(union_weights(std::vector<Weight>{a, a}), a);
  EXPECT_EQ(union_weights(std::vector<Weight>{a, a, a, a, a}), a);
  EXPECT_EQ(union_weights(std::vector<Weight>{a, E, F, b}), F);
  EXPECT_EQ(union_weights(std::vector<Weight>{a, a, a, a, a, b}), union_two_weights(a, b));
  EXPECT_EQ(union_two_weights(F, E), F);
  EXPECT_EQ(union_two_weights(E, a), a);
  EXPECT_EQ(union_weight_vec({a, b}), union_two_weights(a, b));
  absl::btree_map<std::uint32_t, std::vector<Weight>> by_label;
  by_label[4] = {a, b};
  // A label with no weights still gets an output pair, holding EMPTY. Output follows ascending
  // labels, so label 1 comes before 4 although it was added later.
  by_label[1] = {};
  std::vector<std::pair<std::uint32_t, Weight>> out;
  union_weight_lists_by_label(std::move(by_label), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, 1u);
  EXPECT_EQ(out[0].second, E);
  EXPECT_EQ(out[1].second, union_two_weights(a, b));
  // Key lists: missing keys skipped, equal key lists one record.
  absl::btree_map<std::uint32_t, Weight> by_key{{1, a}, {2, b}};
  std::vector<std::vector<std::uint32_t>> items{{7}, {1, 2, 9}, {1, 2}};
  KeyListMemo key_memo;
  std::vector<Weight> unions;
  // One union is produced per item, in item order. Keys 7 and 9 are not in by_key, so {7} gives
  // EMPTY and {1, 2, 9} gives the same union as {1, 2}.
  union_weights_for_key_lists(items, [](const auto& keys) { return keys; }, by_key, key_memo, unions);
  ASSERT_EQ(unions.size(), 3u);
  EXPECT_EQ(unions[0], E);
  EXPECT_EQ(unions[1], union_two_weights(a, b));
  EXPECT_EQ(unions[2], unions[1]);
}

// The short-cut tables: which record each operation returns.
TEST(WeightAlgebraTest, ShortCutTables) {
  Weight E = empty_weight(), F = full_weight();
  Weight x = w({{0, 3, ts({{1, 2}})}, {6, 6, ts({{4, 4}})}});
  EXPECT_EQ(subtract_weights(F, F), E);
  EXPECT_EQ(subtract_weights(F, E), F);
  // FULL minus an ordinary weight stays FULL, so difference is not exact when FULL is on the left.
  EXPECT_EQ(subtract_weights(F, x), F);
  EXPECT_EQ(subtract_weights(x, F), E);
  EXPECT_EQ(subtract_weights(E, x), E);
  EXPECT_EQ(subtract_weights(x, x), E);
  EXPECT_EQ(subtract_weights(x, E), x);
  EXPECT_EQ(intersect_weights(F, x), x);
  EXPECT_EQ(intersect_weights(x, F), x);
  EXPECT_EQ(intersect_weights(x, x), x);
  EXPECT_EQ(intersect_weights(x, E), E);
  EXPECT_EQ(intersect_weights(F, F), F);
  EXPECT_TRUE(weight_is_subset(E, E));
  EXPECT_TRUE(weight_is_subset(F, F));
  EXPECT_FALSE(weight_is_subset(F, x));
  EXPECT_TRUE(weight_is_subset(x, F));
  EXPECT_FALSE(weight_is_subset(x, E));
  EXPECT_TRUE(weight_is_subset(x, x));
  EXPECT_TRUE(weights_are_disjoint(E, F));
  EXPECT_FALSE(weights_are_disjoint(F, F));
  EXPECT_FALSE(weights_are_disjoint(x, F));
  EXPECT_FALSE(weights_are_disjoint(x, x));
  EXPECT_TRUE(weight_eq(F, F));
  EXPECT_FALSE(weight_eq(F, x));
  EXPECT_FALSE(weight_eq(E, F));
}

TEST(WeightAlgebraTest, IntersectionAndDifferenceKeepRecords) {
  TokenSet A = ts({{0, 9}}), B = ts({{5, 20}}), C = ts({{30, 31}});
  // Only TSIDs 5 to 9 are common, and there {0..9} and {5..20} share tokens 5 to 9. The next two
  // cases lack a common token and a common TSID respectively.
  EXPECT_EQ(intersect_weights(w({{0, 9, A}}), w({{5, 20, B}})), w({{5, 9, ts({{5, 9}})}}));
  EXPECT_EQ(intersect_weights(w({{0, 9, A}}), w({{5, 20, C}})), empty_weight());
  EXPECT_EQ(intersect_weights(w({{0, 3, A}}), w({{5, 20, A}})), empty_weight());
  // Every entry of a inside one entry of b with a's set contained: a itself.
  Weight a = w({{2, 3, ts({{1, 2}})}, {8, 9, ts({{6, 6}})}});
  Weight b = w({{0, 4, A}, {5, 12, A}});
  EXPECT_EQ(intersect_weights_core(a, b), a);
  // A stretch whose sets share no token keeps a's record; a contained one goes.
  Weight d = subtract_weights(w({{0, 4, A}, {5, 5, C}}), w({{0, 4, B}, {5, 5, ts({{40, 40}})}}));
  // At TSIDs 0 to 4, {0..9} minus {5..20} leaves {0..4}. At TSID 5, removing token 40 from {30,
  // 31} changes nothing, so C itself must remain.
  EXPECT_EQ(d, w({{0, 4, ts({{0, 4}})}, {5, 5, C}}));
  EXPECT_EQ(d->entries()[1].tokens, C);
  // The boundary 2^32 does not wrap.
  EXPECT_EQ(subtract_weights(w({{MAX_U32 - 1, MAX_U32, A}}), w({{MAX_U32, MAX_U32, B}})),
            w({{MAX_U32 - 1, MAX_U32 - 1, A}, {MAX_U32, MAX_U32, ts({{0, 4}})}}));
  // Entry intersection pushes T itself where w's set equals T.
  Weight restricted = weight_intersect_token_set(WeightEntry{1, 6, A}, w({{0, 2, A}, {4, 8, C}, {9, 9, A}}));
  // The run 0 to 2 is clipped to start at 1, C shares no token with A, and TSID 9 lies outside the
  // entry's range 1 to 6.
  EXPECT_EQ(restricted, w({{1, 2, A}}));
  EXPECT_EQ(restricted->entries()[0].tokens, A);
  // Equal content under different records would still be equal.
  EXPECT_TRUE(weight_eq(w({{1, 1, A}}), w({{1, 1, ts({{0, 9}})}})));
}

}  // namespace
}  // namespace quarvel::ds
