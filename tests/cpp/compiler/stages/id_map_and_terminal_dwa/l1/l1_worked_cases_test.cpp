// Small hand-made cases of the L1 pieces, one table.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/l1/bucket_walk.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/exact_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/packed_profile_product.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/terminal_dwa_assembly.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/tsid_profile_merge.hpp"
#include "ds/vocab.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

// Builds the flat table the walks read, with the target of state s on byte b in cell s * 256 + b
// and NO_STATE wherever no move is given. The byte goes through an unsigned type because a
// negative char would index before the row.
std::vector<std::uint32_t> dense_of(std::uint32_t states,
                                    std::initializer_list<std::tuple<std::uint32_t, char, std::uint32_t>> moves) {
  std::vector<std::uint32_t> dense(std::size_t{states} * 256, NO_STATE);
  for (auto [from, byte, to] : moves) dense[std::size_t{from} * 256 + static_cast<std::uint8_t>(byte)] = to;
  return dense;
}

std::shared_ptr<const OrderedVocab> ordered(ds::VocabPairs pairs) {
  return build_ordered_vocab(*ds::Vocab::from_pairs(std::move(pairs)));
}

void ab_abc_abd() {
  // From target 1 on b: state 2 (signature 2, key 3), no move on c, a loop on d.
  const auto vocab = ordered({{0, "ab"}, {1, "abc"}, {2, "abd"}});
  // The bucket is entered after the first byte, so target 1 walks the rests b, bc and bd. Rank 0
  // (ab) and rank 2 (abd) end in state 2; rank 1 (abc) dies on c.
  const auto dense = dense_of(3, {{0, 'a', 1}, {1, 'b', 2}, {2, 'd', 2}});
  const std::vector<std::uint32_t> signatures = {NO_SIGNATURE, NO_SIGNATURE, 2};
  const std::uint32_t targets[] = {1};
  const auto runs = walk_bucket_runs({vocab.get(), signatures, dense, {}}, 'a', targets);
  // A run is signature, first rank, last rank. The dead rank 1 splits the two hits, which must not
  // be joined into 0..2 even though their signatures are equal.
  EXPECT_EQ(runs[0], (SignatureRuns{{2, 0, 0}, {2, 2, 2}}));
  // The packed product, with 1-based keys.
  const std::vector<std::uint32_t> keys = {0, 0, 3};
  // Here key 0 stands for no signature, so each key is the walk's signature plus one: state 2 has
  // signature 2 above and key 3 here.
  const std::vector<std::uint8_t> live = {1, 1, 1};
  const auto items = compute_bucket_profiles('a', targets, {vocab.get(), keys, dense, live});
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].profile);
  EXPECT_EQ(*items[0].profile, (std::vector<ProfileEntry>{{3, 0, 0}, {3, 2, 2}}));
}

void a_a_b_a_runs() {
  // Ranks 0..3 = xa, xb, xc, xd land on signatures A, A, B, A.
  const auto vocab = ordered({{7, "xa"}, {8, "xb"}, {9, "xc"}, {10, "xd"}});
  const auto dense = dense_of(4, {{0, 'x', 1}, {1, 'a', 2}, {1, 'b', 2}, {1, 'c', 3}, {1, 'd', 2}});
  const std::vector<std::uint32_t> signatures = {NO_SIGNATURE, NO_SIGNATURE, 0, 1};
  const std::uint32_t targets[] = {1, 2};  // state 2 dies on every second byte
  const auto runs = walk_bucket_runs({vocab.get(), signatures, dense, {}}, 'x', targets);
  // Signature 0 comes back at rank 3 after the 1 at rank 2 and opens a new run: runs stay in rank
  // order and are not gathered by signature.
  EXPECT_EQ(runs[0], (SignatureRuns{{0, 0, 1}, {1, 2, 2}, {0, 3, 3}}));
  EXPECT_TRUE(runs[1].empty());
}

void identity_state_takes_the_whole_bucket() {
  const auto vocab = ordered({{0, "q"}, {1, "qq"}, {2, "qqq"}});
  // State 1 loops on q, the only byte after the first in this bucket, so from target 1 all three
  // tokens end there and one run covers ranks 0 to 2.
  const auto dense = dense_of(2, {{0, 'q', 1}, {1, 'q', 1}});
  const std::vector<std::uint32_t> signatures = {NO_SIGNATURE, 4};
  const std::uint32_t targets[] = {1, 0};
  const auto runs = walk_bucket_runs({vocab.get(), signatures, dense, {}}, 'q', targets);
  EXPECT_EQ(runs[0], (SignatureRuns{{4, 0, 2}}));
  EXPECT_EQ(runs[1], (SignatureRuns{{4, 1, 2}}));  // walked: "q" itself ends in state 0
}

void tsid_merge_renumbers_by_profile() {
  // Original states 2 and 3 start in class 2. Classes 1 and 2 both carry the token set a, so they
  // merge, and the joined class takes the originals 1, 2 and 3.
  ClassMap classes = class_map_from_classes({0, 1, 2, 2}, 3);
  const ds::TokenSet a = *token_set_from_ranges(std::vector<RankRange>{{1, 2}});
  const ds::TokenSet b = *token_set_from_ranges(std::vector<RankRange>{{5, 5}});
  std::vector<WeightRow> rows = {{{1, a}, {2, a}, {0, b}}};
  EXPECT_EQ(merge_tsid_profiles(classes, rows), 2u);
  // The merged class comes out as 0 and the old class 0 as 1, so the class map and the row keys
  // have to be rewritten together. The row also loses its second entry for a and ends up ordered
  // by the new numbers.
  EXPECT_EQ(classes.original_to_internal, (std::vector<std::uint32_t>{1, 0, 0, 0}));
  EXPECT_EQ(classes.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{1, 2, 3}, {0}}));
  EXPECT_EQ(classes.representatives, (std::vector<std::uint32_t>{1, 0}));
  ASSERT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0][0].first, 0u);
  EXPECT_EQ(rows[0][0].second, a);
  EXPECT_EQ(rows[0][1].first, 1u);
  // Nothing to merge: untouched, rows keep their order.
  std::vector<WeightRow> distinct = {{{1, a}, {0, b}}};
  ClassMap two = class_map_from_classes({0, 1}, 2);
  EXPECT_EQ(merge_tsid_profiles(two, distinct), 2u);
  // The first entry still has key 1: with two distinct profiles neither the row nor the numbering
  // is changed, although the count 2 is returned as before.
  EXPECT_EQ(distinct[0][0].first, 1u);
}

void state_keys_and_classes() {
  // States 1 and 2 reach different targets whose profiles are equal; state
  // 3 differs by its own signature, which only the empty token sees.
  const auto vocab = ordered({{0, ""}, {1, "ab"}});
  RawLexerTable view;
  view.outputs.resize(6);
  for (std::uint32_t s : {1, 2, 3, 4, 5}) view.outputs[s].futures = {0};
  view.outputs[5].finals = {0};
  view.outputs[3].finals = {1};
  view.table = std::make_shared<const std::vector<std::uint32_t>>(
      dense_of(6, {{1, 'a', 4}, {2, 'a', 4}, {3, 'a', 4}, {4, 'b', 5}}));
  // Each id is a position in sigs: state 3 has id 2, the set {0, 1}, while states 1 and 2 share id
  // 1, the set {0}.
  std::vector<std::uint32_t> ids = {0, 1, 1, 2, 1, 1};
  std::vector<std::vector<std::uint32_t>> sigs = {{}, {0}, {0, 1}};
  const std::uint64_t queries[] = {2, 1, 3, 0};
  const L1ExactEquivalence eq = l1_exact_equiv(*vocab, queries, ids, sigs, view, {}, 0.0);
  // Representatives run parallel to the queries 2, 1, 3, 0. State 1 lexes as state 2 does and
  // takes 2, which was asked first, not the smaller number; states 3 and 0 stand for themselves.
  EXPECT_EQ(eq.representatives, (std::vector<std::uint64_t>{2, 2, 3, 0}));
  ASSERT_TRUE(eq.exact_profiles);
  EXPECT_EQ(eq.exact_profiles->indexed_profiles.front()->size(), 0u);
  // State 0 has the empty signature, id 0 on the way in, and the exported table marks it
  // NO_SIGNATURE.
  EXPECT_EQ((*eq.exact_profiles->terminal_signatures.state_signature_ids)[0], NO_SIGNATURE);
  EXPECT_TRUE(eq.exact_profiles->profile_ids_by_representative.contains(2));
  // Fewer than two query states: themselves, no profiles.
  const std::uint64_t one[] = {4};
  EXPECT_FALSE(l1_exact_equiv(*vocab, one, ids, sigs, view, {}, 0.0).exact_profiles);
}

void reuse_without_the_representative_stops() {
  automata::lexer::DFA lexer;
  lexer.states.resize(1);
  const auto vocab = ordered({{0, "a"}});
  ClassMap classes = class_map_from_classes({0}, 1);
  // The reuse record carries signatures but no profile for representative 0 of the class map.
  // Assembly must stop there instead of treating the missing profile as an empty one.
  L1ExactProfileReuse reuse;
  reuse.terminal_signatures = {std::make_shared<const std::vector<std::uint32_t>>(1, NO_SIGNATURE),
                               std::make_shared<const std::vector<std::vector<std::uint32_t>>>()};
  const std::vector<std::uint32_t> dense(256, NO_STATE);
  const std::uint8_t relevant[] = {1};
  // A try block is used because the message is checked too; without the failure after the call, a
  // normal return would pass unnoticed.
  try {
    assemble_l1_terminal_dwa(lexer, *vocab, classes, 1, relevant, dense, &reuse);
    ADD_FAILURE() << "no stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), "exact L1 profile reuse missing id-map representative");
  }
}

TEST(L1WorkedCases, Table) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"ab, abc, abd", ab_abc_abd},
      {"A, A, B, A runs", a_a_b_a_runs},
      {"identity state", identity_state_takes_the_whole_bucket},
      {"TSID merge renumbering", tsid_merge_renumbers_by_profile},
      {"state keys", state_keys_and_classes},
      {"reuse stop", reuse_without_the_representative_stops},
  };
  // A failed ASSERT returns only from the case function it is in, so the later cases still run,
  // and the trace adds the case's name to each failure.
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    run();
  }
}

TEST(L1WorkedCases, RemainingHorizonSelection) {
  struct Case {
    std::uint64_t q, n, raw;
    bool selected;
  };
  // The rows sit on both sides of each bound: q from 2000 to 5000 inclusive, n from 50000 up and
  // raw from 20000 up. A single value outside its range is enough to refuse.
  const Case cases[] = {{5000, 50000, 20000, true},  {5001, 50000, 20000, false}, {5000, 49999, 20000, false},
                        {2000, 50000, 20000, true},  {1999, 50000, 20000, false}, {5000, 50000, 19999, false}};
  for (const Case& c : cases) EXPECT_EQ(remaining_horizon_selected(c.q, c.n, c.raw), c.selected) << c.q << " " << c.n;
  // The arguments are those of the first selected row, so only the variable can change the answer.
  // Being set is enough to disable the selection, even with the value 0.
  setenv("QUARVEL_DISABLE_L1_REMAINING_HORIZON_QUOTIENTS", "0", 1);
  EXPECT_FALSE(remaining_horizon_selected(5000, 50000, 20000));
  unsetenv("QUARVEL_DISABLE_L1_REMAINING_HORIZON_QUOTIENTS");
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
