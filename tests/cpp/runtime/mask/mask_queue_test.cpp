// The mask queue's order and merges, the transition step, the seed lists
// and finalization's use of the previous mask.
#include <gtest/gtest.h>

#include "ds/gss/explicit_stacks.hpp"
#include "runtime/mask/direct_route.hpp"
#include "runtime/mask/fill_queue.hpp"
#include "runtime/mask/finalize_mask.hpp"
#include "runtime/mask/last_mask.hpp"
#include "runtime/mask/mask_test_support.hpp"
#include "runtime/mask/queue.hpp"

namespace quarvel::runtime::mask {
namespace {

// An accumulator list with a single entry: the internal tokens in `words`, as a bit mask, under
// one TSID.
AccumulatorList list_of(std::uint32_t tsid, std::vector<std::uint64_t> words) {
  AccumulatorList l;
  l.push_back({tsid, ds::gss::make_words(std::move(words))});
  return l;
}

// Builds a weighted GSS in which every stack carries the same list, since the conversion ignores
// its argument. The result is dereferenced without a check, which holds because the conversion
// never returns nullopt.
WeightedGss weighted(const std::vector<std::vector<std::uint32_t>>& stacks, const AccumulatorList& list) {
  std::vector<ds::gss::ExplicitStack> explicit_stacks;
  for (const auto& values : stacks) explicit_stacks.push_back({values, TerminalsDisallowed::empty()});
  auto convert = [&](const TerminalsDisallowed&) { return std::optional<AccumulatorList>(list); };
  return *ds::gss::weighted_gss_from_plain(ds::gss::gss_from_stacks(explicit_stacks), convert);
}

// Drains the queue, so counters read afterwards include the stale filings met on the way to the
// end.
std::vector<std::uint32_t> pop_targets(MaskQueue& q) {
  std::vector<std::uint32_t> out;
  while (auto item = q.pop()) out.push_back(item->target);
  return out;
}

// Targets are numbered by their depth and enqueued as 3, 1, 2, so the expected order 3, 2, 1 can
// come only from depth and not from arrival.
TEST(MaskQueue, DeepestFirstInBothModes) {
  for (MaskQueueMode mode : {MaskQueueMode::Depth, MaskQueueMode::Target}) {
    MaskQueue q(mode);
    EXPECT_FALSE(q.pop());
    EXPECT_EQ(q.counters.popped_items, 0u);
    q.enqueue(3, weighted({{1, 2, 3}}, list_of(0, {1})));
    q.enqueue(1, weighted({{1}}, list_of(0, {1})));
    q.enqueue(2, weighted({{1, 2}}, list_of(0, {1})));
    // An empty GSS is dropped before it is counted, so four calls leave enqueue_calls at 3.
    q.enqueue(9, ds::gss::empty_gss<AccumulatorList>());
    EXPECT_EQ(pop_targets(q), (std::vector<std::uint32_t>{3, 2, 1}));
    EXPECT_EQ(q.counters.enqueue_calls, 3u);
    EXPECT_EQ(q.counters.insert_without_merge_count, 3u);
  }
}

// In Target mode a second GSS for a waiting target is merged into the first, while the old filing
// stays in its depth bucket. Pop has to recognize such a leftover and pass over it, or the target
// would be handled twice.
TEST(MaskQueue, TargetModeMergesAndSkipsStaleFilings) {
  MaskQueue q(MaskQueueMode::Target);
  q.enqueue(5, weighted({{1, 2}}, list_of(0, {1})));
  q.enqueue(5, weighted({{3, 4}}, list_of(0, {2})));
  EXPECT_EQ(q.counters.merge_hits, 1u);
  EXPECT_EQ(q.counters.fuse_calls, 1u);
  auto item = q.pop();
  ASSERT_TRUE(item);
  // One item now holds both stacks, {1, 2} and {3, 4}.
  EXPECT_EQ(ds::gss::enumerate_stacks(item->stacks, 10)->size(), 2u);
  EXPECT_FALSE(q.pop());
  // The leftover is found only when the queue looks for the next item, so this check must follow
  // the second pop.
  EXPECT_EQ(q.counters.stale_skips, 1u);
  EXPECT_EQ(q.counters.popped_items, 1u);

  // A merge that deepens the item: popped from the deeper bucket, the old
  // filing skipped later.
  MaskQueue deeper(MaskQueueMode::Target);
  deeper.enqueue(7, weighted({{1}}, list_of(0, {1})));
  // The merge lifts target 7 from depth 1 to depth 3, so it comes before target 8 at depth 2. Its
  // filing at depth 1 is skipped at the end.
  deeper.enqueue(7, weighted({{1, 2, 3}}, list_of(0, {1})));
  deeper.enqueue(8, weighted({{4, 4}}, list_of(0, {1})));
  EXPECT_EQ(pop_targets(deeper), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(deeper.counters.stale_skips, 1u);

  // Depth mode does not merge: the same two calls give two items with the same target.
  MaskQueue depth(MaskQueueMode::Depth);
  depth.enqueue(5, weighted({{1, 2}}, list_of(0, {1})));
  depth.enqueue(5, weighted({{3, 4}}, list_of(0, {2})));
  EXPECT_EQ(pop_targets(depth), (std::vector<std::uint32_t>{5, 5}));
  EXPECT_EQ(depth.counters.merge_hits, 0u);
  EXPECT_EQ(depth.counters.insert_without_merge_count, 2u);
}

TEST(MaskQueue, FuseKeepsTheStacksAndOneRestPerTop) {
  // Top 9 over rests of depth 1 and 2 under different lists.
  WeightedGss u = ds::gss::gss_union<AccumulatorList>(weighted({{1, 9}}, list_of(0, {1})),
                                                       weighted({{2, 3, 9}}, list_of(0, {2})));
  // Fusing may change the shape of the graph only. Every stack must keep its values and its own
  // list, although the two rests below top 9 differ in depth and in list.
  WeightedGss fused = fuse_weighted_gss(u);
  auto before = ds::gss::enumerate_stacks(u, 10), after = ds::gss::enumerate_stacks(fused, 10);
  // ASSERT and not EXPECT, because the loop indexes both listings by the size of the first.
  ASSERT_EQ(before->size(), after->size());
  for (std::size_t i = 0; i < before->size(); ++i) {
    EXPECT_EQ((*before)[i].values, (*after)[i].values);
    EXPECT_TRUE(ds::gss::accumulator_lists_equal((*before)[i].annotation, (*after)[i].annotation));
  }
  // An interface node has no branch to look into. Otherwise each top must be left with a single
  // level of rests.
  if (!fused->is_interface())
    fused->branch().children.for_each([](std::uint32_t, const auto& levels) { EXPECT_EQ(levels.size(), 1u); });
  WeightedGss single = weighted({{1, 2}}, list_of(0, {1}));
  // With nothing to fuse, the same handle must come back and not an equal copy.
  EXPECT_TRUE(fuse_weighted_gss(single).same(single));
}

TEST(MaskQueue, TransitionStep) {
  std::mt19937_64 rng(5);
  auto record = testing::random_record(rng);
  DwaFastTransitions map;
  map.emplace(4u, DwaFastTarget{1, ds::full_weight()});
  map.emplace(DEFAULT_LABEL, DwaFastTarget{2, testing::random_weight(rng, 90, false)});
  ds::WeightBuilder none;
  // The weight knows only TSID 7 while the stacks carry TSID 0, so following label 6 leaves
  // nothing.
  none.push(7, 7, testing::token_range(0, 3));
  map.emplace(6u, DwaFastTarget{3, none.finish()});
  ds::gss::IntersectionCache memo;
  TransitionTables tables{&record->token_set_dense_words, &memo, nullptr};
  const WeightedGss below = weighted({{1, 2}}, list_of(0, {~0ull, ~0ull}));

  MaskQueue q(MaskQueueMode::Depth);
  apply_parser_dwa_transition(q, map, 4, below, tables);  // FULL: the same handle goes on
  auto item = q.pop();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->target, 1u);
  EXPECT_TRUE(item->stacks.same(below));
  apply_parser_dwa_transition(q, map, 6, below, tables);  // no token set for TSID 0: counted, dropped
  // The transitions on labels 4 and 6 were both counted, but only the first had stacks left to
  // enqueue, so enqueue_calls is still 1.
  EXPECT_EQ(q.counters.parser_dwa_transitions_enqueued, 2u);
  EXPECT_EQ(q.counters.enqueue_calls, 1u);
  // Label 5 has no entry of its own, so the default one is taken.
  apply_parser_dwa_transition(q, map, 5, below, tables);  // DEFAULT_LABEL
  EXPECT_EQ(q.counters.parser_dwa_transitions_enqueued, 3u);
  // Without an entry for the label and without a default there is no transition, and the counter
  // stands still.
  apply_parser_dwa_transition(q, DwaFastTransitions{}, 5, below, tables);
  EXPECT_EQ(q.counters.parser_dwa_transitions_enqueued, 3u);

  AccumulatorList empty;
  // False means that nothing is left. An empty list stays empty even under FULL.
  EXPECT_FALSE(accumulators_intersect_weight(empty, ds::full_weight(), nullptr));
  AccumulatorList two = list_of(0, {0xF0});
  two.push_back({1, ds::gss::make_words({0x0F})});
  ds::WeightBuilder b;
  b.push(1, 1, testing::token_range(0, 1));
  // The list is changed in place. TSID 0 has no tokens in the weight, so its entry goes; TSID 1
  // keeps 0x0F & 0x03 = 0x03.
  EXPECT_TRUE(accumulators_intersect_weight(two, b.finish(), nullptr));
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].tsid, 1u);
  EXPECT_EQ(two[0].words->words, (std::vector<std::uint64_t>{0x03}));
}

// A record whose tokenizer state 0 can produce terminal 2 from internal
// tokens 0-3 and terminal 3 from tokens 2-5 (both possible matches); parser
// state 1 can shift terminals 2 and 3, parser state 0 nothing.
std::shared_ptr<Constraint> seed_record() {
  std::mt19937_64 rng(8);
  auto r = testing::random_record(rng, {.vocab = 40, .internal = 10, .dwa_states = 2, .labels = 2});
  ds::WeightBuilder two, three;
  // Terminal 2 covers bits 0x0F and terminal 3 bits 0x3C. Tokens 2 and 3 belong to both, and the
  // partly restored case depends on that overlap.
  two.push(0, 0, testing::token_range(0, 3));
  three.push(0, 0, testing::token_range(2, 5));
  r->possible_matches = {{2, two.finish()}, {3, three.finish()}};
  r->table.num_states = 2;
  r->table.num_terminals = 4;
  r->table.advance_rows.assign(2, ds::bitset_new_zeroed(5));
  r->table.advance_rows[1].insert(2);
  r->table.advance_rows[1].insert(3);
  r->ignore_terminal = 1;
  // Comes after all edits, so that the seed tables are derived from these matches and not from the
  // random ones.
  finalize_runtime_constraint(*r);
  return r;
}

TEST(MaskSeed, SideMapTerminalsRemoveTokens) {
  auto record = seed_record();
  auto state = testing::state_over(*record, {{0, {{1}}}});
  const SeedContext context{*state, 0, 0};
  const std::uint64_t all = record->seed_words->words[0];
  // Ten internal tokens, all set. The expected words below are written as this value less some
  // bits.
  ASSERT_EQ(all, 0x3FFu);
  // Files the terminals under key 0, the entry that applies to this seed. The first case files
  // them under key 5 and so must change nothing.
  auto map = [](std::vector<std::uint32_t> terminals) { return TerminalsDisallowed::from_pairs({{0, terminals}}); };
  const std::uint32_t shifting = 1, idle = 0;
  // A forbidden terminal takes its tokens away only if a parser state could shift it, and a token
  // stays if another allowed terminal also matches it. Forbidding 2 removes tokens 0-3, but
  // terminal 3 gives back 2 and 3, so just 0x3 is lost. Forbidding both removes 0-5, which is
  // 0x3F.
  const struct {
    const char* name;
    TerminalsDisallowed side_map;
    std::vector<std::uint32_t> parser_states;
    std::uint64_t words;
  } cases[] = {
      {"no entry", TerminalsDisallowed::from_pairs({{5, {2}}}), {shifting}, all},
      {"empty set", map({}), {shifting}, all},
      {"no parser states", map({2}), {}, all},
      {"cannot shift", map({2}), {idle}, all},
      {"ignore terminal", map({1}), {shifting}, all},
      {"removed, partly restored", map({2}), {shifting}, all & ~0x3ull},
      {"both forbidden", map({2, 3}), {shifting}, all & ~0x3Full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<AccumulatorList> list = seed_accumulator_list(context, c.side_map, c.parser_states);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].words->words[0], c.words);
    // If no token was removed, the list must share the record's own words; a copy is made only
    // when the bits differ.
    EXPECT_EQ((*list)[0].words.same(record->seed_words), c.words == all);
  }
}

TEST(MaskFinalize, PreviousMaskIsReusedWhenTheSetIsUnchanged) {
  std::mt19937_64 rng(11);
  auto record = testing::random_record(rng);
  const testing::StackTable table = {{0, {{1, 2}, {3}}}, {2, {{4, 0, 1}}}};
  auto state = testing::state_over(*record, table);
  std::vector<std::uint32_t> first(record_mask_word_count(*record)), second(first.size());
  MaskProfile a = *fill_mask_queue(*state, first, true, MaskClock::now(), MaskQueueMode::Depth);
  // No dense set is stored yet to compare with, so the first fill has to build the mask from
  // nothing.
  EXPECT_EQ(a[ProfileField::finalize_scratch_rebuild], 1u);
  EXPECT_EQ(a[ProfileField::finalize_equal_dense_copy_seed], 0u);
  // The key is now out of date although the stacks are the same. The second fill must run the
  // queue again, find an equal dense set and copy the earlier words.
  state->commit_counter += 1;
  MaskProfile b = *fill_mask_queue(*state, second, true, MaskClock::now(), MaskQueueMode::Depth);
  EXPECT_EQ(b[ProfileField::finalize_equal_dense_copy_seed], 1u);
  EXPECT_EQ(b[ProfileField::finalize_scratch_rebuild], 0u);
  EXPECT_EQ(first, second);
  // The reused mask is stored under the new counter, so the next lookup hits.
  EXPECT_EQ(state->last_mask.key, state->commit_counter);
  EXPECT_EQ(first, testing::naive_mask(*record, *state));
}

TEST(MaskFinalize, ReplayRuleAndEstimate) {
  // Replay needs a clear gain. For a small estimate the scratch cost must be more than 2048 above
  // it: 3048 fails for 1000 and 3049 passes. At 3000 that margin is not enough, as 5999 still
  // fails and 6001 passes. In the last row twice the estimate wraps to 0 in 64 bits, and the
  // answer must still be false.
  const struct {
    std::uint64_t estimated, scratch;
    bool pays;
  } rule[] = {{0, 2048, false}, {0, 2049, true}, {1000, 3049, true}, {1000, 3048, false},
              {3000, 5999, false}, {3000, 6001, true}, {UINT64_MAX / 2 + 1, UINT64_MAX, false}};
  for (const auto& r : rule) EXPECT_EQ(delta_replay_pays(r.estimated, r.scratch), r.pays) << r.estimated;

  std::mt19937_64 rng(12);
  auto record = testing::random_record(rng, {.vocab = 600, .internal = 130, .dwa_states = 2, .labels = 2});
  // 130 internal tokens take three words. From here to `after`, word 0 loses its low 4 bits, word
  // 1 gains one bit and word 2 stays the same.
  const std::vector<std::uint64_t> before = {0xFFull, 0, 0x1};
  const std::vector<std::uint64_t> after = {0xF0ull, 0x2, 0x1};
  DeltaEstimate e = estimate_delta(*record, before, after);
  EXPECT_EQ(e.added_bits, 1u);
  EXPECT_EQ(e.removed_bits, 4u);
  EXPECT_EQ(e.unchanged_words, 1u);
  // The exact cost depends on the random vocabulary, so only its sign is checked.
  EXPECT_GT(e.removed_cost, 0u);
  // Bits at or past the internal-token count take no part.
  const std::vector<std::uint64_t> none = {0, 0, 0}, past_end = {0, 0, ~0ull << 2};
  // The shift leaves bits 128 and 129 clear and sets those from 130 up, so no real token was
  // added.
  EXPECT_EQ(estimate_delta(*record, none, past_end).added_bits, 0u);
}

}  // namespace
}  // namespace quarvel::runtime::mask
