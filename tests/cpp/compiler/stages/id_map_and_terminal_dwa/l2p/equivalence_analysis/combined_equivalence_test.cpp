#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/combined_equivalence.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/shared/token_classes.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

constexpr std::uint32_t X = NO_CLASS;

std::string thue_morse(std::size_t n, bool complement) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = ((__builtin_popcountll(i) & 1) != 0) != complement ? 'b' : 'a';
  return s;
}

TEST(TokenDedup, GroupsByBytesAfterTheMap) {
  const ByteClassMap id = identity_byte_map();
  const std::vector<std::string_view> tokens = {"ab", "b", "ab", "", ""};
  const TokenDedup d = dedup_tokens_by_byte_map(tokens, id);
  EXPECT_EQ(d.unique_tokens, (std::vector<std::string_view>{"ab", "b", ""}));
  EXPECT_EQ(d.unique_index, (std::vector<std::uint64_t>{0, 1, 0, 2, 2}));
  ByteClassMap ac = id;
  ac['c'] = 'a';
  const std::vector<std::string_view> mapped = {"cb", "ab", "abb"};
  const TokenDedup m = dedup_tokens_by_byte_map(mapped, ac);
  EXPECT_EQ(m.unique_tokens, (std::vector<std::string_view>{"cb", "abb"}));
  EXPECT_EQ(m.unique_index, (std::vector<std::uint64_t>{0, 0, 1}));
}

// The polynomial fingerprint collides on a Thue-Morse string and its
// complement; the bytes keep them apart.
TEST(TokenDedup, FingerprintCollisionKeepsTokensApart) {
  const std::string a = thue_morse(32768, false), b = thue_morse(32768, true);
  const ByteClassMap id = identity_byte_map();
  ASSERT_EQ(token_fingerprint(a, id), token_fingerprint(b, id));
  const std::vector<std::string_view> tokens = {a, b, a, "x", b};
  const TokenDedup d = dedup_tokens_by_byte_map(tokens, id);
  ASSERT_EQ(d.unique_tokens.size(), 3u);
  EXPECT_EQ(d.unique_tokens[0], a);
  EXPECT_EQ(d.unique_tokens[1], b);
  EXPECT_EQ(d.unique_index, (std::vector<std::uint64_t>{0, 1, 0, 2, 1}));
}

TEST(TokenClasses, ExpansionAndRepresentatives) {
  EXPECT_EQ(expand_classes_to_tokens({{0, 2}, {1}}, std::vector<std::uint64_t>{1, 0, 2, 0}, 3),
            (TokenClasses{{0}, {1, 2, 3}}));
  const std::vector<std::string_view> strings = {"ab", "b", "c"};
  EXPECT_EQ(representative_token_bytes({{0, 2}, {1}}, strings), (std::vector<std::string_view>{"ab", "b"}));
  EXPECT_THROW(representative_token_bytes({{}}, strings), InternalStop);
}

TEST(TokenClasses, RawQuotientAgainstExact) {
  const StatePartition raw = build_state_partition({0, 1, X, 1, 2}, 3, {0, 1, 4});
  const std::vector<std::uint64_t> map = {0, 0, 2};
  const StatePartition p = check_raw_quotient_against_exact(raw, map, nullptr);
  EXPECT_EQ(p.class_by_state, (std::vector<std::uint32_t>{0, 0, X, 0, 1}));
  EXPECT_EQ(p.members, (std::vector<std::vector<std::uint32_t>>{{0, 1, 3}, {4}}));
  EXPECT_EQ(p.representatives, (std::vector<std::uint32_t>{0, 4}));
  const std::vector<std::uint32_t> reps = {7, 8, 9};
  EXPECT_EQ(check_raw_quotient_against_exact(raw, map, &reps).representatives, (std::vector<std::uint32_t>{7, 9}));
  const StatePartition four = build_state_partition({0, 1, 2, 3}, 4, {0, 1, 2, 3});
  EXPECT_THROW(check_raw_quotient_against_exact(four, map, nullptr), InternalStop);
  const StatePartition five{{5}, {{}, {}, {}}, {0, 0, 0}};
  EXPECT_THROW(check_raw_quotient_against_exact(five, map, nullptr), InternalStop);
  EXPECT_THROW(check_raw_quotient_against_exact(raw, std::vector<std::uint64_t>{0, 3, 2}, nullptr),
               InternalStop);
}

TEST(CombinedEquivalence, PartitionBuilders) {
  const StatePartition p = partition_from_member_sets({{0, 2}, {1}}, std::vector<std::uint32_t>{5, 3, 9}, 9);
  EXPECT_EQ(p.members, (std::vector<std::vector<std::uint32_t>>{{3}, {5, 9}}));
  EXPECT_EQ(p.representatives, (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(p.class_by_state, (std::vector<std::uint32_t>{X, X, X, 0, X, 1, X, X, X, 1}));
  const StatePartition s = singleton_partition(std::vector<std::uint32_t>{4, 2, 4}, 5);
  EXPECT_EQ(s.class_by_state, (std::vector<std::uint32_t>{X, X, 0, X, 1, X}));
  EXPECT_EQ(s.members, (std::vector<std::vector<std::uint32_t>>{{2}, {4}}));
  EXPECT_EQ(s.representatives, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_THROW(singleton_partition(std::vector<std::uint32_t>{6}, 5), InternalStop);
}

TEST(CombinedEquivalence, OrderAndMaxLengthDecisions) {
  EXPECT_FALSE(combined_vocab_first(8191, 300));
  EXPECT_TRUE(combined_vocab_first(8192, 256));
  EXPECT_FALSE(combined_vocab_first(8192, 255));
  TokenStatistics stats;
  stats.total_length = 90000;
  stats.max_length = 40;
  stats.active_byte_count = 200;
  EXPECT_FALSE(include_max_length_pass("p0", 8192, 10000, stats));
  EXPECT_TRUE(include_max_length_pass("p0", 8193, 10000, stats));
  stats.total_length = 8000;
  EXPECT_FALSE(include_max_length_pass("p0", 8193, 10000, stats));
  // Saturating product: never exceeded.
  stats.total_length = ~std::uint64_t{0};
  stats.max_length = ~std::uint64_t{0};
  EXPECT_FALSE(include_max_length_pass("p0", 9000, 10, stats));
}

TEST(CombinedEquivalence, PassList) {
  using pipeline::StateEquivPass;
  ::unsetenv("QUARVEL_STATE_EQUIV_PASSES");
  ::unsetenv("QUARVEL_L2P_STATE_EQUIV_PASSES");
  EXPECT_EQ(l2p_state_equiv_pass_list(false), (pipeline::StateEquivPassList{StateEquivPass::RestrictedObservation}));
  ::setenv("QUARVEL_L2P_STATE_EQUIV_PASSES", "max_length,max_length", 1);
  EXPECT_EQ(l2p_state_equiv_pass_list(false),
            (pipeline::StateEquivPassList{StateEquivPass::RestrictedObservation, StateEquivPass::MaxLength,
                                          StateEquivPass::MaxLength}));
  ::setenv("QUARVEL_L2P_STATE_EQUIV_PASSES", "max_length,restricted_observation", 1);
  EXPECT_EQ(l2p_state_equiv_pass_list(false),
            (pipeline::StateEquivPassList{StateEquivPass::RestrictedObservation, StateEquivPass::MaxLength}));
  ::setenv("QUARVEL_L2P_STATE_EQUIV_PASSES", "", 1);
  EXPECT_EQ(l2p_state_equiv_pass_list(true), (pipeline::StateEquivPassList{StateEquivPass::RestrictedObservation}));
  ::unsetenv("QUARVEL_L2P_STATE_EQUIV_PASSES");
}

// A lexer of the terminals a (0) and b (1): 0 -a-> 1, 0 -b-> 2.
automata::lexer::DFA ab_lexer() {
  automata::lexer::DFA dfa;
  dfa.states.resize(3);
  dfa.states[0].transitions = {{'a', 1}, {'b', 2}};
  dfa.states[0].finalizers = automata::lexer::GroupSet::from_ids(2, {});
  dfa.states[0].possible_future = automata::lexer::GroupSet::from_ids(2, {0, 1});
  dfa.states[1].finalizers = automata::lexer::GroupSet::from_ids(2, {0});
  dfa.states[1].possible_future = automata::lexer::GroupSet::from_ids(2, {});
  dfa.states[2].finalizers = automata::lexer::GroupSet::from_ids(2, {1});
  dfa.states[2].possible_future = automata::lexer::GroupSet::from_ids(2, {});
  return dfa;
}

TEST(CombinedEquivalence, CompatPathEdgeCases) {
  const automata::lexer::DFA dfa = ab_lexer();
  const DisallowedFollows none;
  // An empty vocabulary.
  const auto empty = ds::Vocab::from_pairs({});
  const CombinedEquivalenceResult e = run_combined_equivalence({.partition_label = "p0", .lexer = dfa,
                                                                .vocab = *empty, .follow_map = none, .compat_path = true});
  EXPECT_EQ(e.token_partition.class_by_state, (std::vector<std::uint32_t>{X}));
  EXPECT_TRUE(e.token_partition.members.empty());
  EXPECT_EQ(e.stats.token_len_gt_4, 0u);
  // States 1 and 2 both die on every byte and have no futures: one class;
  // tokens "ab" and "ba" split (which terminal ends first) but "aa" = "aa".
  const auto vocab = ds::Vocab::from_pairs({{3, "ab"}, {5, "ba"}, {7, "aa"}, {8, "aa"}});
  const CombinedEquivalenceResult r = run_combined_equivalence({.partition_label = "p0", .lexer = dfa,
                                                                .vocab = *vocab, .follow_map = none, .compat_path = true});
  EXPECT_EQ(r.state_partition.members, (std::vector<std::vector<std::uint32_t>>{{0}, {1, 2}}));
  EXPECT_EQ(r.stats.exact_reps, 2u);
  EXPECT_EQ(r.token_partition.class_by_state[7], r.token_partition.class_by_state[8]);
  EXPECT_NE(r.token_partition.class_by_state[3], r.token_partition.class_by_state[5]);
  EXPECT_EQ(r.token_partition.representatives.front(), 3u);
  // A raw table one entry short is ignored.
  auto short_table = std::make_shared<const std::vector<std::uint32_t>>(3 * 256 - 1, NO_TARGET);
  CombinedEquivalenceRequest request{.partition_label = "p0", .lexer = dfa, .vocab = *vocab, .follow_map = none};
  request.compat_path = true;
  request.raw_table = short_table;
  EXPECT_EQ(run_combined_equivalence(request).state_partition, r.state_partition);
}

// A = /a+/ (0), B = "b" (1): 0 -a-> 1 -a-> 1, 0 -b-> 2. A token that ends
// A at two offsets lexes as one or two A's, one that ends it once only as
// one: from the start "aab" and "ab" differ, as do "aa" and "a", while
// "aaab" differs from "aab" only in a lexeme count too.
TEST(CombinedEquivalence, TokensEndingALexemeAtMoreOffsetsKeepTheirOwnClass) {
  automata::lexer::DFA dfa = ab_lexer();
  dfa.states[1].transitions = {{'a', 1}};
  dfa.states[0].possible_future = automata::lexer::GroupSet::from_ids(2, {0, 1});
  dfa.states[1].possible_future = automata::lexer::GroupSet::from_ids(2, {0});
  const auto vocab = ds::Vocab::from_pairs({{0, "a"}, {1, "aa"}, {2, "aab"}, {3, "aaab"}, {4, "ab"}, {5, "b"}});
  const DisallowedFollows none;
  const CombinedEquivalenceResult r =
      run_combined_equivalence({.partition_label = "p0", .lexer = dfa, .vocab = *vocab, .follow_map = none});
  EXPECT_EQ(r.token_partition.members.size(), 6u);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
