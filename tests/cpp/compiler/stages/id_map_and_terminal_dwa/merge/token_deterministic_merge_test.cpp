// The token-deterministic terminal NWA merge and its pieces: the fast
// disjoint id map with its TSID order, the per-input remap choices, the
// source range remap and its detail counters, and the merge's shape,
// declines, switches and profile lines. What the merged automaton accepts
// is judged by the merge oracle (merge_oracle_test.cpp).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "automata/weighted_u32/determinize.hpp"
#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/fast_disjoint_id_map.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/merge_test_weights.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/terminal_merge.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/token_deterministic_merge.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/token_nwa_remap.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/unified_id_map.hpp"
#include "ds/weight_union.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using automata::Dwa;
using test_support::ScopedEnv;
using List = std::vector<std::uint32_t>;
using testing::U;

// An id map from the local TSID of every lexer state and the local internal
// token of every vocabulary token (U for none).
IdMap class_id_map_of(const List& tsids, const List& tokens) {
  // The class counts are one more than the highest id used, so an id skipped below it still counts
  // as a class, only without members. Example: {0, U, 2} gives three classes, of which class 1 is
  // empty. A list of nothing but U gives zero classes.
  IdMap m;
  std::uint32_t tsid_count = 0, token_count = 0;
  for (std::uint32_t t : tsids)
    if (t != U) tsid_count = std::max(tsid_count, t + 1);
  for (std::uint32_t t : tokens)
    if (t != U) token_count = std::max(token_count, t + 1);
  m.states = class_map_from_classes(tsids, tsid_count);
  m.tokens = class_map_from_classes(tokens, token_count);
  return m;
}

// The result points into `maps`, so that vector must outlive it and must not grow meanwhile.
std::vector<const IdMap*> pointers(const std::vector<IdMap>& maps) {
  std::vector<const IdMap*> out;
  for (const IdMap& m : maps) out.push_back(&m);
  return out;
}

// Each row is an inclusive TSID range with the tokens allowed on it. Example: {1, 2, {0, 3}}
// allows tokens 0 and 3 on TSIDs 1 and 2. Callers list their rows in ascending TSID order.
ds::Weight entries(std::vector<std::tuple<std::uint32_t, std::uint32_t, List>> rows) {
  ds::WeightBuilder b;
  for (auto& [lo, hi, ids] : rows) {
    ds::RangeSet s;
    for (std::uint32_t t : ids) s.insert(t);
    b.push(lo, hi, ds::intern_token_set(std::move(s)));
  }
  return b.finish();
}

// Global TSIDs number the distinct tuples of local TSIDs, and the order decides which input is
// compared first. The input put first gets contiguous runs of global TSIDs, which is what makes
// its weights cheap to rewrite by ranges.
TEST(FastDisjointIdMap, TsidOrderFollowsTheSourceOrTheVariable) {
  // Input 0 and input 1 split four lexer states as (0,0) (0,1) (1,0) (1,1).
  const std::vector<IdMap> maps = {class_id_map_of({0, 0, 1, 1}, {0, U, U}), class_id_map_of({0, 1, 0, 1}, {U, 0, U})};
  struct Row {
    std::optional<std::string> order;
    std::uint64_t source;
    List states;
    TsidMap input0, input1;
  };
  // With input 1 first, lexer states 0, 2, 1, 3 are numbered 0 to 3. Input 1's local TSID 0 covers
  // lexer states 0 and 2, hence {0, 1}. Input 0's local TSID 0 covers states 0 and 1, hence {0,
  // 2}.
  const TsidMap by_input1_0 = {{0, 2}, {1, 3}}, by_input1_1 = {{0, 1}, {2, 3}};
  // In plain input order the lexer states keep their own numbers, and the contiguous runs belong
  // to input 0 instead.
  const TsidMap plain_0 = {{0, 1}, {2, 3}}, plain_1 = {{0, 2}, {1, 3}};
  // A source of 0 or 1 puts that input first, and one past the last input leaves the input order.
  // A valid variable overrides the source and must name each input exactly once. An ignored value
  // falls back to the source, which is why \"0,2\" with source 9 ends in input order.
  const Row rows[] = {
      {std::nullopt, 1, {0, 2, 1, 3}, by_input1_0, by_input1_1},
      {std::nullopt, 2, {0, 1, 2, 3}, plain_0, plain_1},
      {std::nullopt, 9, {0, 1, 2, 3}, plain_0, plain_1},
      {"1,0", 2, {0, 2, 1, 3}, by_input1_0, by_input1_1},
      {" 1 , +0 ", 2, {0, 2, 1, 3}, by_input1_0, by_input1_1},
      {"0,1", 1, {0, 1, 2, 3}, plain_0, plain_1},
      // Ignored: a repeat, a trailing comma, too few, a sign, out of range.
      {"1,1", 1, {0, 2, 1, 3}, by_input1_0, by_input1_1},
      {"1,0,", 1, {0, 2, 1, 3}, by_input1_0, by_input1_1},
      {"0", 1, {0, 2, 1, 3}, by_input1_0, by_input1_1},
      {"-0,1", 1, {0, 2, 1, 3}, by_input1_0, by_input1_1},
      {"0,2", 9, {0, 1, 2, 3}, plain_0, plain_1},
  };
  for (const Row& row : rows) {
    const ScopedEnv env("QUARVEL_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER", row.order);
    // The four lexer states and the highest vocabulary id, 2, are passed apart from the maps.
    const FastDisjointIdMap m = build_fast_disjoint_id_map(pointers(maps), 4, 2, row.source);
    const std::string what = row.order.value_or("unset") + " source " + std::to_string(row.source);
    EXPECT_EQ(m.id_map.states.original_to_internal, row.states) << what;
    EXPECT_EQ(m.tsid_maps, (std::vector<TsidMap>{row.input0, row.input1})) << what;
    EXPECT_TRUE(class_map_is_consistent(m.id_map.states)) << what;
  }
}

TEST(FastDisjointIdMap, TokensAreNumberedByInputThenLocalToken) {
  // Vocabulary token 5 is local token 0, and tokens 2 and 9 share local token 2.
  IdMap a = class_id_map_of({0}, {U, U, 2, U, U, 0, U, U, U, 2});  // local 1 has no member
  const IdMap b = class_id_map_of({0}, {U, 0});
  const std::vector<IdMap> maps = {a, b};
  // The highest vocabulary id is 9, so the merged table has ten entries although the second input
  // lists just two.
  const FastDisjointIdMap m = build_fast_disjoint_id_map(pointers(maps), 1, 9, 5);
  EXPECT_EQ(m.id_map.tokens.original_to_internal, (List{U, 2, 1, U, U, 0, U, U, U, 1}));
  // Numbering runs over the inputs in turn and then over their local tokens, skipping those
  // without a member. Input 0 supplies 0 for {5} and 1 for {2, 9}, and input 1 continues with 2
  // for {1}.
  EXPECT_EQ(m.id_map.tokens.internal_to_originals, (std::vector<List>{{5}, {2, 9}, {1}}));
  EXPECT_EQ(m.id_map.tokens.representatives, (List{5, 2, 1}));
  // The local token without a member is marked U in the input's map and uses up no global number.
  EXPECT_EQ(m.input_token_maps, (std::vector<List>{{0, U, 1}, {2}}));
}

// With the order 0, 1, ..., K-1 the fast map is the unified map, for keys
// inline (3 inputs) and spilled (17 inputs), with a state shared by tuple
// and a state without a TSID in one input.
TEST(FastDisjointIdMap, InInputOrderItEqualsTheUnifiedMap) {
  // Three and seventeen inputs give tuple keys of both storage kinds, which must number the TSIDs
  // alike.
  for (std::uint32_t k : {3u, 17u}) {
    std::vector<IdMap> maps;
    const std::uint32_t states = 12;
    for (std::uint32_t i = 0; i < k; ++i) {
      List tsids(states), tokens(2 * k, U);
      // The formula just spreads the states over two to four local TSIDs per input, so that the
      // tuples differ in varied places.
      for (std::uint32_t s = 0; s < states; ++s) tsids[s] = (s * (i + 3) / 5 + i) % (2 + i % 3);
      tsids[11] = tsids[4];  // lexer state 11 shares state 4's tuple
      if (i == 1) tsids[7] = U;  // and state 7 has no TSID in input 1
      tokens[2 * i] = 0;
      // Input i owns vocabulary tokens 2i and 2i+1. For an even i both fall in one local class,
      // and for an odd i they form two, so the maps meet shared as well as single-member classes.
      tokens[2 * i + 1] = i % 2;
      maps.push_back(class_id_map_of(tsids, tokens));
    }
    std::string order;
    // Builds \"0,1,2\" for three inputs. Naming the order explicitly keeps the comparison
    // independent of how a source is treated.
    for (std::uint32_t i = 0; i < k; ++i) order += (i ? "," : "") + std::to_string(i);
    const ScopedEnv env("QUARVEL_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER", order);
    const FastDisjointIdMap fast = build_fast_disjoint_id_map(pointers(maps), states, 2 * k - 1, k);
    const UnifiedGlobalIdMap unified = build_unified_global_id_map(pointers(maps), states, 2 * k - 1);
    EXPECT_EQ(fast.id_map, unified.id_map) << k << " inputs";
    EXPECT_EQ(fast.input_token_maps, unified.input_token_maps) << k << " inputs";
    // The copy made above gives states 4 and 11 equal tuples in each input, so they must land in
    // one global TSID.
    EXPECT_EQ(fast.id_map.states.class_of(11), fast.id_map.states.class_of(4));
    // The fast builder produces the TSID maps while numbering. They must equal those derived
    // afterwards from the unified map.
    for (std::uint32_t i = 0; i < k; ++i) EXPECT_EQ(fast.tsid_maps[i], build_tsid_map(maps[i], unified.id_map));
  }
}

TEST(TokenNwaRemap, ChoiceOfTokenRemap) {
  const IdMap three = class_id_map_of({0}, {0, 1, 2});
  struct Row {
    std::optional<List> entry;
    bool offset_form;
    std::uint32_t offset;
    std::vector<List> table;
  };
  // The offset form fits when the local tokens map to consecutive ids with none missing: {4, 5, 6}
  // is offset 4. An unmapped token, or a jump as in {7, 9, 10}, needs the table form, which lists
  // the targets for each local token and leaves an unmapped one empty.
  const Row rows[] = {
      {List{4, 5, 6}, true, 4, {}},
      {List{4, U, 5}, false, 0, {{4}, {}, {5}}},
      {List{}, false, 0, {}},
      {List{0xFFFFFFFEu, U, 0}, false, 0, {{0xFFFFFFFEu}, {}, {0}}},
      {List{7, 9, 10}, false, 0, {{7}, {9}, {10}}},
      {std::nullopt, false, 0, {{2}, {3}, {0}}},  // build_token_map against the merged tokens
  };
  // Used in the row without ready-made maps. Vocabulary tokens 0, 1, 2 are local tokens 0, 1, 2
  // here, so the table reads these global ids off directly.
  const List merged_tokens = {2, 3, 0};
  for (const Row& row : rows) {
    std::optional<std::vector<List>> maps;
    if (row.entry) maps = std::vector<List>{*row.entry};
    const TokenRemap r = choose_token_remap(three, 0, maps, merged_tokens);
    EXPECT_EQ(r.form == TokenRemap::Form::Offset, row.offset_form);
    if (row.offset_form) {
      EXPECT_EQ(r.offset, row.offset);
      EXPECT_EQ(r.count, 3u);
    } else {
      EXPECT_EQ(r.table, row.table);
    }
  }
}

TEST(TokenNwaRemap, SourceRangesAndTheRangeRemap) {
  // Ranges exist when each local TSID has one unbroken run and the runs follow each other without
  // a gap. The refused rows show a gap between runs, runs in descending order, a hole inside a run
  // and an empty entry. No local TSIDs at all is still valid and gives no ranges.
  const std::pair<TsidMap, std::optional<std::vector<IdRun>>> rows[] = {
      {{{0, 1}, {2}, {3, 4}}, std::vector<IdRun>{{0, 1}, {2, 2}, {3, 4}}},
      {{{0, 1}, {3}}, std::nullopt},
      {{{1}, {0}}, std::nullopt},
      {{{0, 2}}, std::nullopt},
      {{{0}, {}}, std::nullopt},
      {{}, std::vector<IdRun>{}},
  };
  for (const auto& [map, expected] : rows) EXPECT_EQ(source_tsid_ranges(map), expected);

  // Local TSID 0 becomes global 0..1, TSID 1 becomes 2, and TSID 2 becomes 3..4.
  const std::vector<IdRun> ranges = {{0, 1}, {2, 2}, {3, 4}};
  // Local token t becomes 10 + t, for the five tokens 0 to 4.
  const TokenRemap offset = TokenRemap::from_offset(10, 5);
  WeightCache weights;
  TokenSetCache sets;
  const auto remap = [&](const ds::Weight& w) { return remap_source_weight(w, ranges, offset, weights, sets); };
  // Local TSIDs 1 and 2 become 2 and 3..4, which join into the single entry 2..4. Tokens 0 and 3
  // become 10 and 13.
  EXPECT_EQ(remap(entries({{1, 2, {0, 3}}})), entries({{2, 4, {10, 13}}}));
  EXPECT_EQ(remap(entries({{0, 0, {1}}, {1, 1, {2}}})), entries({{0, 1, {11}}, {2, 2, {12}}}));
  // The second entry runs from TSID 2 to TSID 3, past the last range. The expected result drops
  // that entry as a whole, including TSID 2, which has a range.
  EXPECT_EQ(remap(entries({{0, 0, {4}}, {2, 3, {0}}})), entries({{0, 1, {14}}}));  // TSID 3 has no range
  // A full weight must not stay full. In the merged automaton it would also admit the tokens of
  // other inputs, so it shrinks to this input's own TSIDs 0..4 and tokens 10..14.
  EXPECT_EQ(remap(ds::full_weight()), entries({{0, 4, {10, 11, 12, 13, 14}}}));
  EXPECT_TRUE(ds::weight_is_empty(remap(ds::empty_weight())));
  // The token count and then the ranges change from here on, so rewritten weights remembered for
  // the earlier remap must not be reused.
  WeightCache fresh;
  // With no tokens to map, a full weight has nothing left to allow. The next line does the same
  // with no TSID ranges.
  EXPECT_TRUE(ds::weight_is_empty(remap_source_weight(ds::full_weight(), ranges, TokenRemap::from_offset(10, 0), fresh, sets)));
  EXPECT_TRUE(ds::weight_is_empty(remap_source_weight(entries({{0, 0, {1}}}), {}, offset, fresh, sets)));

  // On a DWA: a final weight and a move that vanish are dropped, one input
  // weight on two moves is rewritten once and shared.
  Dwa d;
  d.states.resize(3);
  const ds::Weight shared = entries({{0, 1, {0}}});
  d.states[0].transitions.insert({1, {1, shared}});
  d.states[0].transitions.insert({2, {2, shared}});
  // Local TSID 3 lies outside the ranges, so the rewritten weight is empty and the move has to
  // disappear. The final weight of state 1, on TSID 4, goes the same way.
  d.states[0].transitions.insert({3, {2, entries({{3, 3, {0}}})}});
  d.states[1].final_weight = entries({{4, 4, {1}}});
  d.states[2].final_weight = ds::full_weight();
  remap_source_dwa(d.states, ranges, offset);
  EXPECT_EQ(d.states[0].transitions.size(), 2u);
  // Identity is compared as well as value: equal contents alone would not show that the rewritten
  // weight is shared between the two moves.
  EXPECT_EQ(d.states[0].transitions.at(1).weight.identity(), d.states[0].transitions.at(2).weight.identity());
  EXPECT_EQ(d.states[0].transitions.at(1).weight, entries({{0, 2, {10}}}));
  EXPECT_FALSE(d.states[1].final_weight);
  // The full final weight becomes a bounded one, but it is not empty and so stays.
  EXPECT_TRUE(d.states[2].final_weight);
}

// The counters measure how much work a remap of this DWA is, counting a weight used in several
// places once.
TEST(TokenNwaRemap, DetailCounters) {
  Dwa d;
  d.states.resize(2);
  d.states[0].final_weight = ds::full_weight();
  d.states[0].transitions.insert({1, {1, entries({{0, 2, {0}}, {5, 5, {1}}})}});
  d.states[0].transitions.insert({2, {1, ds::empty_weight()}});
  d.states[1].final_weight = ds::full_weight();
  // Local TSIDs 3 and 4 have no global TSID, and the six lists name seven global TSIDs in all.
  const TsidMap tsids = {{0}, {1, 2}, {3}, {}, {}, {4, 5, 6}};
  const RemapDetailCounters c = remap_detail_of(d, tsids);
  // The full weight, used twice, counts once and the two-entry weight is the other. The empty
  // weight is not counted.
  EXPECT_EQ(c.unique_weights, 2u);
  EXPECT_EQ(c.full_weights, 1u);
  EXPECT_EQ(c.compact_entries, 2u);
  // Entry 0..2 visits three local TSIDs and entry 5..5 visits one. The full weight has no entries
  // and adds no visits.
  EXPECT_EQ(c.local_tsid_visits, 4u);
  EXPECT_EQ(c.max_local_entry_span, 3u);
  // Entry 0..2 fans out to 1 + 2 + 1 = 4 global TSIDs and entry 5..5 to 3. The full weight adds
  // all 7, which makes 14. The maximum below is 4 because it looks at entries, not at the full
  // weight.
  EXPECT_EQ(c.global_tsid_expansions, 14u);
  EXPECT_EQ(c.max_global_entry_expansion, 4u);
}

// One lexer state; the input maps vocabulary tokens `tokens` to internal
// tokens 0, 1, ... in order.
MappedArtifact ordered_artifact(Dwa dwa, const List& tokens, std::uint32_t vocab = 8) {
  // The position in `tokens` gives the internal token, so {3, 7} maps vocabulary token 3 to 0 and
  // token 7 to 1.
  List classes(vocab, U);
  for (std::uint32_t i = 0; i < tokens.size(); ++i) classes[tokens[i]] = i;
  MappedArtifact a;
  a.id_map = class_id_map_of({0}, classes);
  a.automaton = terminal_automaton_from_dwa(std::move(dwa));
  return a;
}

// start --label--> accept (final FULL); the start final when `start_final`.
Dwa chain(std::vector<std::uint32_t> labels, const ds::Weight& w, std::optional<ds::Weight> start_final = {}) {
  Dwa d;
  // A chain of n labels has n + 1 states, and each move carries the same weight `w`.
  d.states.resize(labels.size() + 1);
  for (std::uint32_t i = 0; i < labels.size(); ++i) d.states[i].transitions.insert({labels[i], {i + 1, w}});
  d.states.back().final_weight = ds::full_weight();
  // Without `start_final` the start does not accept. With an empty label list this line would
  // overwrite the FULL set just before, as start and accept would then be the same state.
  d.states[0].final_weight = std::move(start_final);
  return d;
}

std::string captured(auto&& action) {
  ::testing::internal::CaptureStderr();
  action();
  return ::testing::internal::GetCapturedStderr();
}

// The merge declines by returning nothing, not by stopping, so that a caller can take another
// route. Fewer than two inputs and a shared vocabulary token are both reasons.
TEST(TokenDeterministicMerge, DeclinesBelowTwoInputsAndOnSharedTokens) {
  std::vector<MappedArtifact> one;
  one.push_back(ordered_artifact(chain({1}, testing::tsid0_weight({0})), {7}));
  EXPECT_FALSE(token_deterministic_terminal_nwa_merge(one, 1, 7));
  EXPECT_FALSE(token_deterministic_terminal_nwa_merge({}, 1, 7));
  std::vector<MappedArtifact> shared = {ordered_artifact(chain({1}, testing::tsid0_weight({0})), {7}),
                                        ordered_artifact(chain({2}, testing::tsid0_weight({0})), {3, 7})};
  // The second input's weights never use token 7, whose internal token there is 1. The decline
  // shows that the id maps decide, and not the weights.
  EXPECT_FALSE(token_deterministic_terminal_nwa_merge(shared, 1, 7));
}

TEST(TokenDeterministicMerge, StartsFuseAndInputZeroComesFirst) {
  const ScopedEnv profile("QUARVEL_PROFILE_COMPILE", std::nullopt);
  const ScopedEnv summary("QUARVEL_PROFILE_COMPILE_SUMMARY", std::nullopt);
  // Input 0 accepts the empty word with its token at its start; input 1
  // does not. Both start with label 1.
  std::vector<MappedArtifact> inputs = {
      ordered_artifact(chain({1, 2}, testing::tsid0_weight({0, 1}), testing::tsid0_weight({1})), {2, 5}),
      ordered_artifact(chain({1, 3}, testing::tsid0_weight({0})), {6})};
  std::optional<MappedArtifact> m;
  // With both profile variables unset, the merge must write nothing to stderr.
  EXPECT_EQ(captured([&] { m = token_deterministic_terminal_nwa_merge(inputs, 1, 7); }), "");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->automaton.kind, TerminalAutomatonKind::TokenDeterministicNwa);
  const automata::Nwa& nwa = m->automaton.nwa;
  // 3 states of input 0, then input 1's two states after its start.
  ASSERT_EQ(nwa.states.size(), 5u);
  EXPECT_EQ(nwa.starts, (std::vector<automata::StateId>{0}));
  // Two moves on one label make this an NWA. Because the inputs share no token, a given token can
  // follow just one of them, which is the sense in which the result is token-deterministic.
  ASSERT_EQ(nwa.states[0].transitions.at(1).size(), 2u);
  EXPECT_EQ(nwa.states[0].transitions.at(1)[0].target, 1u);
  // Input 0 keeps its state numbers 0 to 2. Input 1's start is fused into state 0, so its states 1
  // and 2 become 3 and 4.
  EXPECT_EQ(nwa.states[0].transitions.at(1)[1].target, 3u);
  EXPECT_EQ(nwa.states[1].transitions.begin()->first, 2u);
  // After the shared first label the branches stay separate: state 1 goes on with label 2 and
  // state 3 with label 3.
  EXPECT_EQ(nwa.states[3].transitions.begin()->first, 3u);
  // The start's final weight is input 0's, in global tokens (5 -> 1).
  ASSERT_TRUE(nwa.states[0].final_weight);
  EXPECT_EQ(*nwa.states[0].final_weight, testing::tsid0_weight({m->id_map.tokens.class_of(5)}));
  EXPECT_GT(m->timings.total_ms, 0.0);
  EXPECT_GE(m->timings.id_map_ms, 0.0);
  EXPECT_EQ(m->timings.compact_ms, 0.0);
  // The same as the determinized plain union.
  EXPECT_FALSE(automata::weighted_u32::exact_dwa_equivalence(
      automata::weighted_u32::determinize_grouped_weight(nwa),
      build_global_terminal_reference_dwa(inputs, m->id_map,
                                          build_unified_global_id_map(inputs, 1, 7).input_token_maps)));
}

// Inputs over three lexer states with local TSID counts 3, 5, 5.
std::vector<MappedArtifact> three_inputs() {
  std::vector<MappedArtifact> out;
  // Input 1 tells all five lexer states apart, so the merge has five global TSIDs. Input 2 lists
  // the same states in reverse, and input 0 groups them as {0}, {1, 4}, {2, 3}. Putting input 0, 1
  // or 2 first therefore numbers the states in three different ways.
  const List tsid_lists[] = {{0, 1, 2, 2, 1}, {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}};
  for (std::uint32_t i = 0; i < 3; ++i) {
    List tokens(9, U);
    // Input i owns vocabulary tokens 3i and 3i + 1, while 3i + 2 belongs to no input. The tokens
    // stay disjoint, as the merge requires.
    tokens[3 * i] = 0;
    tokens[3 * i + 1] = 1;
    MappedArtifact a;
    a.id_map = class_id_map_of(tsid_lists[i], tokens);
    // The first labels are 1, 2 and 3, and the second is 9 for each input. The inputs thus part at
    // the start but end in states that look alike, which gives the reductions something to fold.
    a.automaton = terminal_automaton_from_dwa(chain({i + 1, 9}, entries({{0, 1, {0}}, {2, 2, {1}}})));
    out.push_back(std::move(a));
  }
  return out;
}

TEST(TokenDeterministicMerge, SourceChoiceOrdersTheFastIdMap) {
  // The value \"0\" still turns the fast id map on, as the expected numbering shows.
  const ScopedEnv fast("QUARVEL_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP", "0");
  // The explicit order is unset because it would override the source that this test varies.
  const ScopedEnv order("QUARVEL_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER", std::nullopt);
  const std::vector<MappedArtifact> inputs = three_inputs();
  std::vector<const IdMap*> maps;
  for (const MappedArtifact& a : inputs) maps.push_back(&a.id_map);
  // Without a usable number the source is 2 for these inputs. Spaces and a leading plus are
  // accepted, while \"1x\", \"-1\" and a bare \"+\" are not numbers here. The values 3 and 99 name
  // no input but are still passed on as they stand.
  const std::pair<std::optional<std::string>, std::uint64_t> rows[] = {
      {std::nullopt, 2}, {" +1 ", 1}, {"0", 0}, {"1x", 2}, {"-1", 2}, {"+", 2}, {"", 2}, {"3", 3}, {"99", 99},
  };
  for (const auto& [value, source] : rows) {
    const ScopedEnv env("QUARVEL_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE", value);
    const std::optional<MappedArtifact> m = token_deterministic_terminal_nwa_merge(inputs, 5, 8);
    ASSERT_TRUE(m);
    // Comparing whole id maps checks the order that was chosen without reading a profile line.
    EXPECT_EQ(m->id_map, build_fast_disjoint_id_map(maps, 5, 8, source).id_map) << value.value_or("unset");
  }
}

TEST(TokenDeterministicMerge, ReductionsAndAssertionKeepTheLanguage) {
  const std::vector<MappedArtifact> inputs = three_inputs();
  const ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "");
  const std::optional<MappedArtifact> plain = token_deterministic_terminal_nwa_merge(inputs, 5, 8);
  ASSERT_TRUE(plain);
  // The determinized plain merge is the yardstick: each switch may change the NWA's states but not
  // the language it accepts.
  const Dwa reference = automata::weighted_u32::determinize_grouped_weight(plain->automaton.nwa);
  const std::vector<std::vector<const char*>> switch_sets = {
      {"QUARVEL_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE"},
      {"QUARVEL_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE", "QUARVEL_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT"},
      {"QUARVEL_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA"},
      {"QUARVEL_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE"},
  };
  for (const auto& names : switch_sets) {
    // The settings are kept in a vector so that all variables of a set stay in force until the
    // pass ends.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : names) env.push_back(std::make_unique<ScopedEnv>(name, "0"));
    std::optional<MappedArtifact> m;
    const std::string lines = captured([&] { m = token_deterministic_terminal_nwa_merge(inputs, 5, 8); });
    ASSERT_TRUE(m) << names.back();
    // Weights are written in global ids, so the language comparison below makes sense only while
    // the reduced merge keeps the same id map.
    EXPECT_EQ(m->id_map, plain->id_map);
    // The equivalence check returns a difference when it finds one, so a false result means the
    // two automata agree.
    EXPECT_FALSE(automata::weighted_u32::exact_dwa_equivalence(
        automata::weighted_u32::determinize_grouped_weight(m->automaton.nwa), reference))
        << names.back();
    // The plain NWA has 7 states: three inputs of three states with their starts fused. A source
    // quotient must bring that down, while the other switches are held just to not adding states.
    const bool quotient = std::string(names.front()).find("QUOTIENT") != std::string::npos;
    // The three inputs' states of equal height come from three sources.
    if (quotient) EXPECT_LT(m->automaton.nwa.states.size(), plain->automaton.nwa.states.size());
    EXPECT_LE(m->automaton.nwa.states.size(), plain->automaton.nwa.states.size()) << names.back();
    const bool asserted = std::string(names.back()).find("ASSERT") != std::string::npos;
    // The profile is on for the plain merge and for each switch set, so the equivalence line can
    // come from the assertion switch alone.
    EXPECT_EQ(lines.find("[token_deterministic_terminal_nwa_equivalence] result=equivalent") != std::string::npos,
              asserted);
  }
}

TEST(TokenDeterministicMerge, ProfileAndDetailLines) {
  const std::vector<MappedArtifact> inputs = three_inputs();
  struct Row {
    bool profile, detail;
  };
  // The four combinations show that the profile lines and the remap detail lines are switched
  // independently.
  for (const Row row : {Row{false, false}, Row{false, true}, Row{true, false}, Row{true, true}}) {
    const ScopedEnv profile("QUARVEL_PROFILE_COMPILE", std::nullopt);
    const ScopedEnv summary("QUARVEL_PROFILE_COMPILE_SUMMARY", row.profile ? std::optional<std::string>("") : std::nullopt);
    const ScopedEnv detail("QUARVEL_PROFILE_TOKEN_NWA_REMAP_DETAIL", row.detail ? std::optional<std::string>("0") : std::nullopt);
    std::optional<MappedArtifact> m;
    const std::string lines = captured([&] { m = token_deterministic_terminal_nwa_merge(inputs, 5, 8); });
    ASSERT_TRUE(m);
    // Timings are filled in even when both kinds of lines are off.
    EXPECT_GT(m->timings.total_ms, 0.0);
    // Counts how often a fragment occurs in the captured text, so a line printed twice fails as
    // well as a missing one.
    const auto count = [&](const std::string& key) {
      std::size_t n = 0;
      for (std::size_t at = lines.find(key); at != std::string::npos; at = lines.find(key, at + 1)) ++n;
      return n;
    };
    // One detail line is due for each of the three inputs.
    EXPECT_EQ(count("[quarvel/profile][token_nwa_remap_detail] input="), row.detail ? 3u : 0u);
    EXPECT_EQ(count("[quarvel/profile][token_deterministic_terminal_nwa_input] input="), row.profile ? 3u : 0u);
    EXPECT_EQ(count("[quarvel/profile][token_deterministic_terminal_nwa_merge] inputs=3 id_map_ms="),
              row.profile ? 1u : 0u);
    if (row.profile) {
      EXPECT_EQ(count(" tsid_map_ms=0.000 token_map_ms="), 1u);
      // Input 1 (local TSIDs 0..4 over five lexer states) maps one to one.
      EXPECT_EQ(count("input=1 states=3 transitions=2 local_tsids=5 tsid_pairs=5 tsid_runs=5 tsid_max_fanout=1 "),
                1u)
          << lines;
    }
    if (row.detail) {
      // The chain's weight sits on both moves but counts once, next to the full final weight. Its
      // entries 0..1 and 2..2 visit 2 + 1 = 3 local TSIDs.
      EXPECT_EQ(count("input=0 unique_weights=2 full_weights=1 compact_entries=2 local_tsid_visits=3 "), 1u) << lines;
    }
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
