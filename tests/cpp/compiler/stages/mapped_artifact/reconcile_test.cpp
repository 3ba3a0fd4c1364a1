/*
 * Checks how two numberings of raw state and token ids are merged into one common map and how
 * weights are rewritten to follow it. The early tests pin the pieces: the common refinement, the
 * lists saying which new classes an old class splits into, and the one-to-one and run-shaped forms
 * of those lists. The middle ones compare the rewriting routes, with the split route as the
 * reference. The later ones run whole reconciles, which change weights in place through pointers
 * and overwrite the id maps, so a test that compares before and after must copy both first.
 */
#include "compiler/stages/mapped_artifact/reconcile.hpp"

#include <gtest/gtest.h>

#include <random>

#include "ds/weight_intersection.hpp"
#include "platform/errors.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::compiler::stages::mapped_artifact {
namespace {

using id_map_and_terminal_dwa::class_map_from_classes;
using id_map_and_terminal_dwa::UNMAPPED;
using test_support::ScopedEnv;

// Builds the set and interns it, the form the weight builder takes.
ds::TokenSet tokens(std::initializer_list<std::uint32_t> ids) {
  ds::RangeSet s;
  for (std::uint32_t t : ids) s.insert(t);
  return ds::intern_token_set(std::move(s));
}

// Each row covers one TSID, so it is pushed as the range tsid..tsid. A row with an empty list is
// skipped, so the helper never creates an entry without tokens. Callers here list rows in
// ascending TSID order.
ds::Weight weight(std::initializer_list<std::pair<std::uint32_t, std::initializer_list<std::uint32_t>>> rows) {
  ds::WeightBuilder b;
  for (const auto& [tsid, ids] : rows)
    if (ids.size()) b.push(tsid, tsid, tokens(ids));
  return b.finish();
}

TEST(Reconcile, CommonRefinementOrdersClassesByLeftThenRight) {
  // Ids are grouped by their (left, right) pair: (0,0), (0,1), (1,1), (1,1). Three distinct pairs
  // in sorted order give classes 0, 1, 2, and ids 2 and 3 share the last.
  const ClassMap a = refine_common_id_classes(std::vector<std::uint32_t>{0, 0, 1, 1},
                                              std::vector<std::uint32_t>{0, 1, 1, 1}, 4, false);
  EXPECT_EQ(a.original_to_internal, (std::vector<std::uint32_t>{0, 1, 2, 2}));
  EXPECT_EQ(a.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{0}, {1}, {2, 3}}));
  // Numbering follows the pair, not the raw id: id 0 has (1,0) and id 1 has (0,0), so id 1 gets
  // class 0 and becomes its representative.
  const ClassMap b =
      refine_common_id_classes(std::vector<std::uint32_t>{1, 0}, std::vector<std::uint32_t>{0, 0}, 2, false);
  EXPECT_EQ(b.original_to_internal, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(b.representatives, (std::vector<std::uint32_t>{1, 0}));
  // Lengths differ: missing entries are unmapped; for states both-unmapped
  // ids share the last class, for tokens they stay unmapped.
  const ClassMap states =
      refine_common_id_classes(std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{0, UNMAPPED, UNMAPPED}, 3, false);
  EXPECT_EQ(states.original_to_internal, (std::vector<std::uint32_t>{0, 1, 1}));
  const ClassMap toks =
      refine_common_id_classes(std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{0, UNMAPPED, 0}, 3, true);
  // Id 2 is missing on the left but mapped on the right, so it still gets a class; id 1 is
  // unmapped on both sides and gets none.
  EXPECT_EQ(toks.original_to_internal, (std::vector<std::uint32_t>{0, UNMAPPED, 1}));
  EXPECT_EQ(toks.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{0}, {2}}));
}

TEST(Reconcile, SplitListsAndEmbeddingTests) {
  const ClassMap old_map = class_map_from_classes({0, 0, 1}, 2);
  // Old class 0 holds ids 0 and 1, whose new classes are 0 and 1, so its list is {0, 1}; class 1
  // holds id 2 alone.
  EXPECT_EQ(class_splits_by_members(old_map, std::vector<std::uint32_t>{0, 1, 2}), (ClassSplits{{0, 1}, {2}}));
  // Duplicates collapse: ids 0 and 1 both go to 2, which is listed once. The only member of class
  // 1 is unmapped, which leaves an empty list rather than dropping the class.
  EXPECT_EQ(class_splits_by_members(old_map, std::vector<std::uint32_t>{2, 2, UNMAPPED}), (ClassSplits{{2}, {}}));
  // Host refines other; an unmapped lexer state never embeds, an unmapped
  // token on both sides does.
  const ClassMap fine = class_map_from_classes({0, 1, 2}, 3);
  EXPECT_TRUE(ids_embed_consistently(fine, std::vector<std::uint32_t>{0, 0, 1}, false));
  // Host class 0 holds ids 0 and 1, but the other map puts them in classes 0 and 1, so one host
  // class would need two images.
  EXPECT_FALSE(ids_embed_consistently(old_map, std::vector<std::uint32_t>{0, 1, 1}, false));
  const ClassMap holey = class_map_from_classes({0, UNMAPPED, 1}, 2);
  EXPECT_FALSE(ids_embed_consistently(holey, std::vector<std::uint32_t>{0, UNMAPPED, 1}, false));
  EXPECT_TRUE(ids_embed_consistently(holey, std::vector<std::uint32_t>{0, UNMAPPED, 1}, true));
  // A host shorter than the other never embeds.
  EXPECT_FALSE(ids_embed_consistently(class_map_from_classes({0}, 1), std::vector<std::uint32_t>{0, 0}, true));
}

TEST(Reconcile, InjectiveAndRunMapsFromSplitLists) {
  // Each list must form a run of consecutive ids below the bound 9: {5, 6} becomes 5..6 and {8}
  // becomes 8..8. An empty list is allowed and gives no run.
  const std::optional<RunMap> runs = as_injective_run_map({{5, 6}, {8}, {}}, 9);
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->increasing);
  EXPECT_EQ(runs->runs[0].size(), 1u);
  EXPECT_EQ(runs->runs[0][0], (id_map_and_terminal_dwa::IdRun{5, 6}));
  EXPECT_EQ(runs->runs[1][0], (id_map_and_terminal_dwa::IdRun{8, 8}));
  EXPECT_TRUE(runs->runs[2].empty());
  // The plain remap allows at most one target per old class, so {5, 6} rules it out.
  EXPECT_FALSE(as_injective_remap({{5, 6}, {8}, {}}, 9));
  const std::optional<InjectiveRemap> reversed = as_injective_remap({{3}, {1}}, 4);
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->map, (std::vector<std::uint32_t>{3, 1}));
  // Descending targets are still one-to-one; they only clear the increasing flag.
  EXPECT_FALSE(reversed->increasing);
  EXPECT_FALSE(as_injective_run_map({{3}, {1}}, 4)->increasing);
  // Two old classes sharing target 1 would merge, so neither form accepts the lists.
  EXPECT_FALSE(as_injective_remap({{1}, {1}}, 4));
  EXPECT_FALSE(as_injective_run_map({{1}, {1}}, 4));
  // With a bound of 4 the valid targets are 0..3.
  EXPECT_FALSE(as_injective_run_map({{4}}, 4));
}

// Every route that applies gives the same record; the split route is the
// reference. Random injective and run-shaped splits over small spaces.
TEST(Reconcile, AllRoutesGiveTheSameRecord) {
  // The fixed seed makes each run see the same cases, so a failing round number can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t old_tsids = 1 + rng() % 4, old_tokens = 1 + rng() % 6;
    // Even rounds give each list at most one target, which lets the injective route apply; odd
    // rounds allow runs of two.
    const bool one_to_one = round % 2 == 0;
    ClassSplits tsid_splits(old_tsids), token_splits(old_tokens);
    // One counter feeds all the lists, so no target appears twice and each list is consecutive.
    std::uint32_t next = 0;
    for (auto& list : tsid_splits) {
      const std::uint32_t n = rng() % 3 == 0 ? 0 : one_to_one ? 1 : 1 + rng() % 2;
      for (std::uint32_t i = 0; i < n; ++i) list.push_back(next++);
      // Sometimes skips an id, so some new TSIDs have no old class behind them.
      next += rng() % 2;
    }
    const std::uint32_t new_tsids = next;
    next = 0;
    for (auto& list : token_splits) {
      const std::uint32_t n = rng() % 4 == 0 ? 0 : one_to_one ? 1 : 1 + rng() % 2;
      for (std::uint32_t i = 0; i < n; ++i) list.push_back(next++);
    }
    // Reversing the lists keeps them disjoint but makes their targets descend, which covers maps
    // that are not increasing.
    if (round % 3 == 0) std::reverse(tsid_splits.begin(), tsid_splits.end());
    ds::WeightBuilder b;
    // Goes one TSID past the split lists, so the weight may hold a row that has no list at all.
    for (std::uint32_t t = 0; t < old_tsids + 1; ++t) {
      ds::RangeSet s;
      for (std::uint32_t k = 0; k < old_tokens; ++k)
        if (rng() % 2) s.insert(k);
      if (!s.empty()) b.push(t, t, ds::intern_token_set(std::move(s)));
    }
    const ds::Weight w = b.finish();
    const ds::Weight reference = remap_weight_by_splits(w, tsid_splits, token_splits, new_tsids);
    for (const ds::WeightEntry& e : reference->entries()) EXPECT_FALSE(e.tokens->empty());
    const std::optional<RunMap> tsid_runs = as_injective_run_map(tsid_splits, new_tsids);
    const std::optional<InjectiveRemap> tsid_map = as_injective_remap(tsid_splits, new_tsids);
    const std::optional<InjectiveRemap> token_map = as_injective_remap(token_splits, next);
    const std::optional<RunMap> token_runs = as_injective_run_map(token_splits, next);
    if (tsid_map && token_map) EXPECT_TRUE(remap_weight_injective(w, *tsid_map, *token_map) == reference) << round;
    if (tsid_runs) {
      // Variant 0 offers the injective token map, variant 1 the token runs, and variant 2 neither.
      // A form that does not exist is passed as null, leaving token_splits to describe the token
      // side.
      for (int variant = 0; variant < 3; ++variant) {
        const InjectiveRemap* tm = variant == 0 && token_map ? &*token_map : nullptr;
        const RunMap* tr = variant == 1 && token_runs ? &*token_runs : nullptr;
        const std::optional<ds::Weight> r = remap_weight_by_runs(w, *tsid_runs, tm, tr, token_splits);
        // Gives up only on a TSID past the split lists.
        if (r) EXPECT_TRUE(*r == reference) << round << " variant " << variant;
      }
    }
  }
}

// An entry whose token image is empty fills no row on the split route, so
// the record is the one the injective and run routes give.
TEST(Reconcile, EmptyImageLeavesNoEntryOnTheSplitRoute) {
  const ClassSplits tsid_splits = {{0}, {1}};
  const ClassSplits token_splits = {{}, {0}};  // old token 0 has no image
  const ds::Weight w = weight({{0, {0}}, {1, {1}}});
  const ds::Weight split = remap_weight_by_splits(w, tsid_splits, token_splits, 2);
  // Both dereferences hold because no list has more than one target and no target repeats; an
  // empty list does not prevent the injective form.
  const ds::Weight injective =
      remap_weight_injective(w, *as_injective_remap(tsid_splits, 2), *as_injective_remap(token_splits, 1));
  EXPECT_TRUE(split == injective);
  // Row 0 held just token 0 and disappears. Row 1 held token 1, which becomes token 0.
  EXPECT_TRUE(split == weight({{1, {0}}}));
  // Only empty images: EMPTY.
  EXPECT_TRUE(ds::weight_is_empty(remap_weight_by_splits(weight({{0, {0}}}), tsid_splits, token_splits, 2)));
}

TEST(Reconcile, FullBecomesExplicitOnTheSplitRoute) {
  const ds::Weight full = ds::full_weight();
  // FULL has no rows of its own to walk, so the result is spelled out from the lists: TSIDs 0, 1
  // and 3, each with tokens 2, 4 and 5. Target 9 is dropped because it is not below 4.
  const ds::Weight w = remap_weight_by_splits(full, {{0, 1}, {3}, {9}}, {{2}, {}, {4, 5}}, 4);
  EXPECT_FALSE(ds::weight_is_full(w));
  ds::WeightBuilder b;
  b.push(0, 1, tokens({2, 4, 5}));
  b.push(3, 3, tokens({2, 4, 5}));
  EXPECT_TRUE(w == b.finish());
  EXPECT_TRUE(ds::weight_is_empty(remap_weight_by_splits(full, {{0}}, {{}}, 1)));
  EXPECT_TRUE(ds::weight_is_empty(remap_weight_by_splits(full, {{5}}, {{0}}, 1)));
  // Through the reconcile, FULL takes this route whatever maps exist.
  ds::Weight slot = full;
  std::vector<ds::Weight*> slots = {&slot};
  token_run_reconcile(slots, {{0}}, {{0}}, 1);
  EXPECT_TRUE(slot == weight({{0, {0}}}));
}

// Crossing partitions: both sides rewritten into the common refinement
// keep their (raw state, raw token) pairs; shared weights are rewritten
// once; the validation switch finds the global cache exact.
TEST(Reconcile, PairReconcileKeepsRawPairs) {
  // States group as {0,1},{2} on the left and {0},{1,2} on the right, so neither map refines the
  // other and both sides need rewriting. The pairs give three common state classes.
  IdMap left, right;
  left.states = class_map_from_classes({0, 0, 1}, 2);
  left.tokens = class_map_from_classes({0, 0, 1, UNMAPPED}, 2);
  right.states = class_map_from_classes({0, 1, 1}, 2);
  right.tokens = class_map_from_classes({UNMAPPED, 0, 0, 1}, 2);
  const ds::Weight lw = weight({{0, {0}}, {1, {1}}});
  const ds::Weight rw = weight({{1, {0, 1}}});
  // l1 and l2 start as the same record, so the later equality check covers a weight shared by two
  // slots.
  ds::Weight l1 = lw, l2 = lw, r1 = rw;
  std::vector<ds::Weight*> ls = {&l1, &l2}, rs = {&r1};
  const ScopedEnv validate("QUARVEL_VALIDATE_GLOBAL_TOKEN_REMAP_CACHE", "");
  // The reconcile overwrites both maps, and the old weights can only be read with the old
  // numbering.
  const IdMap left_before = left, right_before = right;
  reconcile_mapped_pair(ls, left, rs, right);
  EXPECT_EQ(left, right);
  EXPECT_TRUE(l1 == l2);
  // Looks up a raw pair through the given map, so answers can be compared across numberings. An id
  // unmapped on either axis counts as absent. For example, state 2 and token 2 reach row 1, token
  // 1 in the old left weight, which is present.
  const auto raw = [](const ds::Weight& w, const IdMap& m, std::uint32_t s, std::uint32_t t) {
    const std::uint32_t tsid = m.states.class_of(s), tok = m.tokens.class_of(t);
    if (tsid == UNMAPPED || tok == UNMAPPED) return false;
    const std::optional<ds::TokenSet> set = ds::weight_token_set_for_tsid(w, tsid);
    return set && (*set)->contains(tok);
  };
  for (std::uint32_t s = 0; s < 3; ++s)
    for (std::uint32_t t = 0; t < 4; ++t) {
      EXPECT_EQ(raw(l1, left, s, t), raw(lw, left_before, s, t)) << s << "," << t;
      EXPECT_EQ(raw(r1, right, s, t), raw(rw, right_before, s, t)) << s << "," << t;
    }
  // The forced reconcile builds the same common map here.
  ds::Weight f1 = lw, f2 = rw;
  // Starts from fresh copies with the old maps, since l1 and r1 already use the common numbering.
  std::vector<ds::Weight*> fl = {&f1}, fr = {&f2};
  EXPECT_EQ(reconcile_forced_common(fl, left_before, fr, right_before), left);
}

TEST(Reconcile, EmbeddingKeepsTheFinerMapAndTheLeftNumberingOnTies) {
  IdMap coarse, fine;
  coarse.states = class_map_from_classes({0, 0}, 1);
  coarse.tokens = class_map_from_classes({0, 0}, 1);
  fine.states = class_map_from_classes({1, 0}, 2);
  fine.tokens = class_map_from_classes({1, 0}, 2);
  ds::Weight c = weight({{0, {0}}});
  ds::Weight f = weight({{1, {0}}});
  std::vector<ds::Weight*> cs = {&c}, fs = {&f};
  reconcile_mapped_pair(cs, coarse, fs, fine);
  EXPECT_EQ(coarse, fine);
  EXPECT_EQ(fine.states.original_to_internal, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_TRUE(f == weight({{1, {0}}}));  // the finer side is not rewritten
  // The single coarse class covers both raw ids on each axis, so its one entry spreads to rows 0
  // and 1 with tokens 0 and 1 in each.
  EXPECT_TRUE(c == weight({{0, {0, 1}}, {1, {0, 1}}}));
  // An empty side takes a copy of the other map.
  IdMap empty_side;
  std::vector<ds::Weight*> none;
  reconcile_mapped_pair(fs, fine, none, empty_side);
  EXPECT_EQ(empty_side, fine);
}

TEST(Reconcile, ReconcileVecStopsOnEmptyAndPassesOneThrough) {
  try {
    static_cast<void>(id_map_and_terminal_dwa::MappedArtifact::reconcile_vec({}));
    // Reached only if the call returns without throwing.
    ADD_FAILURE();
  } catch (const InternalStop& e) {
    EXPECT_STREQ(e.what(), "MappedArtifact::reconcile_vec called with empty inputs");
  }
  id_map_and_terminal_dwa::MappedArtifact a;
  a.id_map.states = class_map_from_classes({0}, 1);
  a.automaton = id_map_and_terminal_dwa::terminal_automaton_from_dwa(automata::empty_dwa());
  auto [list, map] = id_map_and_terminal_dwa::MappedArtifact::reconcile_vec({a});
  EXPECT_EQ(map, a.id_map);
  EXPECT_EQ(list.size(), 1u);
}

TEST(Reconcile, ProfileLinesUnderTheSummarySwitch) {
  const ScopedEnv summary("QUARVEL_PROFILE_COMPILE_SUMMARY", "");
  IdMap l, r;
  l.states = class_map_from_classes({0, 0}, 1);
  l.tokens = class_map_from_classes({0}, 1);
  r.states = class_map_from_classes({0, 1}, 2);
  r.tokens = class_map_from_classes({0}, 1);
  ds::Weight a = weight({{0, {0}}}), b = weight({{1, {0}}});
  std::vector<ds::Weight*> as = {&a}, bs = {&b};
  ::testing::internal::CaptureStderr();
  static_cast<void>(reconcile_forced_common(as, l, bs, r));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::size_t first = err.find("[quarvel/profile][token_run_reconcile] weights=1 unique_weights=1");
  const std::size_t forced = err.find(
      "[quarvel/profile][forced_common_reconcile] left_weights=1 right_weights=1 left_tsids=1 right_tsids=2 "
      "common_tsids=2 left_tokens=1 right_tokens=1 common_tokens=1 build_ms=");
  // These must stop the test: if first were npos, first + 1 would wrap to 0 and the search below
  // would start from the beginning.
  ASSERT_NE(first, std::string::npos) << err;
  ASSERT_NE(forced, std::string::npos) << err;
  // Searching from first + 1 skips the line already found, so this needs a second one; each side
  // is rewritten by its own call.
  EXPECT_NE(err.find("[quarvel/profile][token_run_reconcile]", first + 1), std::string::npos);
  EXPECT_LT(first, forced);
  // The figures fit total targets, classes with more than one target, and the longest list. Left
  // state class 0 splits into two, giving 2/1/2; the two right classes keep one target each,
  // giving 2/0/1.
  EXPECT_NE(err.find("left_tsid_fanout=2/1/2 right_tsid_fanout=2/0/1 left_token_fanout=1/0/1"), std::string::npos)
      << err;
}

}  // namespace
}  // namespace quarvel::compiler::stages::mapped_artifact
