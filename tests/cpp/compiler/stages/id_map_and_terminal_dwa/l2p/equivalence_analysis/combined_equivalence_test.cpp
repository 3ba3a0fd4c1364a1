/*
 * Checks the partitions of lexer states and tokens that the equivalence analysis builds, first
 * helper by helper on hand-made inputs, then through the driver, the raw quotient path and the
 * token-boundary factorization. The randomized tests draw small lexers, run a path and compare the
 * members of each class with its first member in a brute-force lexing model. Merge counters at
 * their end keep a path that merges nothing from passing. Many settings come from environment
 * variables, which are shared by the whole process, so tests set them before a call and clear them
 * afterwards.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/combined_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/raw_quotient_path.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/token_boundary_factorization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/global_token_position/global_token_position_quotient.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/epsilon_lexers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/shared/token_classes.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/disallowed_follows.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/analysis_view.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equiv.hpp"
#include "platform/errors.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

// In the expected tables below, marks a state or token id that belongs to no class, such as an id
// the vocabulary does not use.
constexpr std::uint32_t X = NO_CLASS;

// Letter i follows the parity of the set bits of i, so the string starts abba; the complement
// swaps the two letters and starts baab.
std::string thue_morse(std::size_t n, bool complement) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = ((__builtin_popcountll(i) & 1) != 0) != complement ? 'b' : 'a';
  return s;
}

TEST(TokenDedup, GroupsByBytesAfterTheMap) {
  const ByteClassMap id = identity_byte_map();
  const std::vector<std::string_view> tokens = {"ab", "b", "ab", "", ""};
  const TokenDedup d = dedup_tokens_by_byte_map(tokens, id);
  // Unique tokens keep the order of first appearance, and unique_index sends each input to its
  // slot. The empty token gets a slot like any other.
  EXPECT_EQ(d.unique_tokens, (std::vector<std::string_view>{"ab", "b", ""}));
  EXPECT_EQ(d.unique_index, (std::vector<std::uint64_t>{0, 1, 0, 2, 2}));
  ByteClassMap ac = id;
  // With c read as a, cb and ab become equal and share slot 0. The text kept is that of the first
  // token, cb, and not its mapped form.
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
  // Guards the premise: if the two strings stopped colliding, the rest would pass without ever
  // relying on the byte comparison.
  ASSERT_EQ(token_fingerprint(a, id), token_fingerprint(b, id));
  const std::vector<std::string_view> tokens = {a, b, a, "x", b};
  const TokenDedup d = dedup_tokens_by_byte_map(tokens, id);
  ASSERT_EQ(d.unique_tokens.size(), 3u);
  EXPECT_EQ(d.unique_tokens[0], a);
  EXPECT_EQ(d.unique_tokens[1], b);
  EXPECT_EQ(d.unique_index, (std::vector<std::uint64_t>{0, 1, 0, 2, 1}));
}

TEST(TokenClasses, ExpansionAndRepresentatives) {
  // The classes are over unique tokens and the second argument gives each token's unique index.
  // Unique 1 belongs to token 0 only, while uniques 0 and 2 cover tokens 1, 3 and 2. The result is
  // ordered by smallest token, so {0} comes first.
  EXPECT_EQ(expand_classes_to_tokens({{0, 2}, {1}}, std::vector<std::uint64_t>{1, 0, 2, 0}, 3),
            (TokenClasses{{0}, {1, 2, 3}}));
  const std::vector<std::string_view> strings = {"ab", "b", "c"};
  // The first member speaks for its class. A class without members has no bytes to offer and stops
  // the run.
  EXPECT_EQ(representative_token_bytes({{0, 2}, {1}}, strings), (std::vector<std::string_view>{"ab", "b"}));
  EXPECT_THROW(representative_token_bytes({{}}, strings), InternalStop);
}

TEST(TokenClasses, RawQuotientAgainstExact) {
  const StatePartition raw = build_state_partition({0, 1, X, 1, 2}, 3, {0, 1, 4});
  // The map sends each raw class to the raw class that stands for it, so 0 and 1 join and 2 stays.
  // The result is numbered again without gaps: old class 2, which holds state 4, becomes class 1,
  // and state 2 stays unclassed.
  const std::vector<std::uint64_t> map = {0, 0, 2};
  const StatePartition p = check_raw_quotient_against_exact(raw, map, nullptr);
  EXPECT_EQ(p.class_by_state, (std::vector<std::uint32_t>{0, 0, X, 0, 1}));
  EXPECT_EQ(p.members, (std::vector<std::vector<std::uint32_t>>{{0, 1, 3}, {4}}));
  EXPECT_EQ(p.representatives, (std::vector<std::uint32_t>{0, 4}));
  const std::vector<std::uint32_t> reps = {7, 8, 9};
  // Given representatives replace the raw ones and are picked by the mapped class: slots 0 and 2
  // give 7 and 9, and the 8 of the absorbed class is dropped.
  EXPECT_EQ(check_raw_quotient_against_exact(raw, map, &reps).representatives, (std::vector<std::uint32_t>{7, 9}));
  const StatePartition four = build_state_partition({0, 1, 2, 3}, 4, {0, 1, 2, 3});
  // Three broken inputs follow, and each must stop: four classes against a map of three entries, a
  // state whose class 5 does not exist, and a map entry 3 that is past the last class.
  EXPECT_THROW(check_raw_quotient_against_exact(four, map, nullptr), InternalStop);
  const StatePartition five{{5}, {{}, {}, {}}, {0, 0, 0}};
  EXPECT_THROW(check_raw_quotient_against_exact(five, map, nullptr), InternalStop);
  EXPECT_THROW(check_raw_quotient_against_exact(raw, std::vector<std::uint64_t>{0, 3, 2}, nullptr),
               InternalStop);
}

TEST(CombinedEquivalence, PartitionBuilders) {
  // The sets hold positions in the state list, not states: {0, 2} means states 5 and 9, and {1}
  // means state 3. Classes are then ordered by smallest member, which puts {3} first. The last
  // argument is the largest state, so the table has ten entries.
  const StatePartition p = partition_from_member_sets({{0, 2}, {1}}, std::vector<std::uint32_t>{5, 3, 9}, 9);
  EXPECT_EQ(p.members, (std::vector<std::vector<std::uint32_t>>{{3}, {5, 9}}));
  EXPECT_EQ(p.representatives, (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(p.class_by_state, (std::vector<std::uint32_t>{X, X, X, 0, X, 1, X, X, X, 1}));
  // The repeated 4 counts once and the sources are sorted, so 2 gets class 0 and 4 class 1. A
  // source above the given largest state stops the run instead of writing outside the table.
  const StatePartition s = singleton_partition(std::vector<std::uint32_t>{4, 2, 4}, 5);
  EXPECT_EQ(s.class_by_state, (std::vector<std::uint32_t>{X, X, 0, X, 1, X}));
  EXPECT_EQ(s.members, (std::vector<std::vector<std::uint32_t>>{{2}, {4}}));
  EXPECT_EQ(s.representatives, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_THROW(singleton_partition(std::vector<std::uint32_t>{6}, 5), InternalStop);
}

TEST(CombinedEquivalence, OrderAndMaxLengthDecisions) {
  // Both bounds have to be met, at least 8192 in the first argument and 256 in the second; one
  // short on either side keeps the other order.
  EXPECT_FALSE(combined_vocab_first(8191, 300));
  EXPECT_TRUE(combined_vocab_first(8192, 256));
  EXPECT_FALSE(combined_vocab_first(8192, 255));
  TokenStatistics stats;
  stats.total_length = 90000;
  stats.max_length = 40;
  stats.active_byte_count = 200;
  // The length pass needs more than 8192 in the first count, so exactly 8192 is refused. It also
  // needs a total length above the longest token times the active bytes, here 40 * 200 = 8000,
  // which 90000 exceeds.
  EXPECT_FALSE(include_max_length_pass("p0", 8192, 10000, stats));
  EXPECT_TRUE(include_max_length_pass("p0", 8193, 10000, stats));
  stats.total_length = 8000;
  // A total equal to the product, 8000, is not enough.
  EXPECT_FALSE(include_max_length_pass("p0", 8193, 10000, stats));
  // Saturating product: never exceeded.
  stats.total_length = ~std::uint64_t{0};
  stats.max_length = ~std::uint64_t{0};
  // The product stops at the largest 64-bit value. If it wrapped, the largest value times 200
  // would come out 199 below it, the total would exceed that, and the pass would be chosen.
  EXPECT_FALSE(include_max_length_pass("p0", 9000, 10, stats));
}

TEST(CombinedEquivalence, PassList) {
  using pipeline::StateEquivPass;
  ::unsetenv("QUARVEL_STATE_EQUIV_PASSES");
  ::unsetenv("QUARVEL_L2P_STATE_EQUIV_PASSES");
  EXPECT_EQ(l2p_state_equiv_pass_list(false), (pipeline::StateEquivPassList{StateEquivPass::RestrictedObservation}));
  ::setenv("QUARVEL_L2P_STATE_EQUIV_PASSES", "max_length,max_length", 1);
  // The restricted-observation pass is put in front even when the list does not name it, while a
  // pass listed twice stays in the list twice.
  EXPECT_EQ(l2p_state_equiv_pass_list(false),
            (pipeline::StateEquivPassList{StateEquivPass::RestrictedObservation, StateEquivPass::MaxLength,
                                          StateEquivPass::MaxLength}));
  ::setenv("QUARVEL_L2P_STATE_EQUIV_PASSES", "max_length,restricted_observation", 1);
  // Naming it later in the list moves it to the front and does not run it a second time.
  EXPECT_EQ(l2p_state_equiv_pass_list(false),
            (pipeline::StateEquivPassList{StateEquivPass::RestrictedObservation, StateEquivPass::MaxLength}));
  ::setenv("QUARVEL_L2P_STATE_EQUIV_PASSES", "", 1);
  // A list that is set but empty leaves only the pass that is always there, also with the argument
  // true.
  EXPECT_EQ(l2p_state_equiv_pass_list(true), (pipeline::StateEquivPassList{StateEquivPass::RestrictedObservation}));
  ::unsetenv("QUARVEL_L2P_STATE_EQUIV_PASSES");
}

// A lexer of the terminals a (0) and b (1): 0 -a-> 1, 0 -b-> 2.
automata::lexer::DFA ab_lexer() {
  automata::lexer::DFA dfa;
  dfa.states.resize(3);
  dfa.states[0].transitions = {{'a', 1}, {'b', 2}};
  dfa.states[0].finalizers = automata::lexer::GroupSet::from_ids(2, {});
  // Possible futures hold the terminals that further bytes can still finish: both from the start,
  // none from states 1 and 2, which have no moves. A token with bytes left after reaching one of
  // those can go on only by ending the lexeme there and starting again from state 0.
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
  // The table keeps one entry, for id 0, even though no token exists; callers can index it but
  // find no class.
  EXPECT_EQ(e.token_partition.class_by_state, (std::vector<std::uint32_t>{X}));
  EXPECT_TRUE(e.token_partition.members.empty());
  EXPECT_EQ(e.stats.token_len_gt_4, 0u);
  // States 1 and 2 both die on every byte and have no futures: one class;
  // tokens "ab" and "ba" split (which terminal ends first) but "aa" = "aa".
  const auto vocab = ds::Vocab::from_pairs({{3, "ab"}, {5, "ba"}, {7, "aa"}, {8, "aa"}});
  const CombinedEquivalenceResult r = run_combined_equivalence({.partition_label = "p0", .lexer = dfa,
                                                                .vocab = *vocab, .follow_map = none, .compat_path = true});
  EXPECT_EQ(r.state_partition.members, (std::vector<std::vector<std::uint32_t>>{{0}, {1, 2}}));
  // The three lexer states leave two exact representatives, one for the start and one for both
  // dead ends.
  EXPECT_EQ(r.stats.exact_reps, 2u);
  // Tokens with the same bytes must share a class whatever their ids; the id order shows only in
  // the representative, where the first class takes 3, the smallest id.
  EXPECT_EQ(r.token_partition.class_by_state[7], r.token_partition.class_by_state[8]);
  EXPECT_NE(r.token_partition.class_by_state[3], r.token_partition.class_by_state[5]);
  EXPECT_EQ(r.token_partition.representatives.front(), 3u);
  // A raw table one entry short is ignored.
  auto short_table = std::make_shared<const std::vector<std::uint32_t>>(3 * 256 - 1, NO_TARGET);
  CombinedEquivalenceRequest request{.partition_label = "p0", .lexer = dfa, .vocab = *vocab, .follow_map = none};
  request.compat_path = true;
  request.raw_table = short_table;
  // A full table needs 256 cells for each of the 3 states, 768 in all. With 767 the last row would
  // be read past its end, so the result must equal the run without a table.
  EXPECT_EQ(run_combined_equivalence(request).state_partition, r.state_partition);
}

// A = /a+/ (0), B = "b" (1): 0 -a-> 1 -a-> 1, 0 -b-> 2. A token that ends
// A at two offsets lexes as one or two A's, one that ends it once only as
// one: from the start "aab" and "ab" differ, as do "aa" and "a", while
// "aaab" differs from "aab" only in a lexeme count too.
TEST(CombinedEquivalence, TokensEndingALexemeAtMoreOffsetsKeepTheirOwnClass) {
  automata::lexer::DFA dfa = ab_lexer();
  // The loop makes terminal 0 match one or more a, so state 1 can finish it again. Its possible
  // futures therefore have to gain terminal 0 below, or they would contradict the moves.
  dfa.states[1].transitions = {{'a', 1}};
  dfa.states[0].possible_future = automata::lexer::GroupSet::from_ids(2, {0, 1});
  dfa.states[1].possible_future = automata::lexer::GroupSet::from_ids(2, {0});
  const auto vocab = ds::Vocab::from_pairs({{0, "a"}, {1, "aa"}, {2, "aab"}, {3, "aaab"}, {4, "ab"}, {5, "b"}});
  const DisallowedFollows none;
  const CombinedEquivalenceResult r =
      run_combined_equivalence({.partition_label = "p0", .lexer = dfa, .vocab = *vocab, .follow_map = none});
  // Six tokens with six different sets of lexings allow no merge at all, so any smaller count
  // means that two were wrongly joined.
  EXPECT_EQ(r.token_partition.members.size(), 6u);
}

// A = /a+|xa+|yaa+/ (0), B = "b" (1): 0 -a-> 3, 0 -x-> 1, 0 -y-> 2,
// 0 -b-> 5, 1 -a-> 3, 2 -a-> 4 -a-> 3 -a-> 3; A final in 3, B in 5. After x,
// "aab" ends A after one byte and after two (A A B or A B); after y only
// after two (A B). The two states see A end last at the same offset.
automata::lexer::DFA two_offset_lexer() {
  automata::lexer::DFA dfa;
  dfa.states.resize(6);
  dfa.states[0].transitions = {{'a', 3}, {'b', 5}, {'x', 1}, {'y', 2}};
  dfa.states[1].transitions = {{'a', 3}};
  dfa.states[2].transitions = {{'a', 4}};
  dfa.states[3].transitions = {{'a', 3}};
  dfa.states[4].transitions = {{'a', 3}};
  // State 3 ends terminal 0 and state 5 terminal 1. States 1 to 4 can still reach only terminal 0,
  // state 3 through its own loop, and state 5 reaches nothing.
  for (std::uint32_t s = 0; s < 6; ++s) {
    dfa.states[s].finalizers = automata::lexer::GroupSet::from_ids(2, s == 3   ? std::vector<std::uint32_t>{0}
                                                                      : s == 5 ? std::vector<std::uint32_t>{1}
                                                                               : std::vector<std::uint32_t>{});
    dfa.states[s].possible_future = automata::lexer::GroupSet::from_ids(
        2, s == 0 ? std::vector<std::uint32_t>{0, 1} : s == 5 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{0});
  }
  return dfa;
}

// A random lexer over a, b, c with `groups` terminals; possible futures are
// the exact unions of the finals reachable by one or more bytes.
automata::lexer::DFA random_lexer(std::mt19937& rng, std::uint32_t n, std::uint32_t groups) {
  automata::lexer::DFA dfa;
  dfa.states.resize(n);
  std::vector<std::vector<std::uint32_t>> finals(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    // Each byte is left out about one time in three, so dead moves are common. Targets run from 1
    // to n - 1: no edge leads back to the start, and n must be at least 2 or the remainder would
    // divide by zero.
    for (std::uint8_t b : {'a', 'b', 'c'})
      if (rng() % 3 != 0) dfa.states[s].transitions.push_back({b, static_cast<std::uint32_t>(1 + rng() % (n - 1))});
    // The start never ends a terminal, so no lexeme is empty; each other state ends at most one.
    if (s != 0 && rng() % 2 == 0) finals[s].push_back(rng() % groups);
    dfa.states[s].finalizers = automata::lexer::GroupSet::from_ids(groups, finals[s]);
  }
  std::vector<std::set<std::uint32_t>> future(n);
  // Repeats until no set grows. A state takes over the finals of its targets and their futures, so
  // facts travel back one edge or more per round, and cycles settle because sets only grow and
  // terminals are few. A state's own finals count only if a path of at least one byte leads back
  // to it or to another state with them.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::uint32_t s = 0; s < n; ++s)
      for (const automata::lexer::DfaTransition& t : dfa.states[s].transitions) {
        const std::size_t before = future[s].size();
        future[s].insert(finals[t.target].begin(), finals[t.target].end());
        future[s].insert(future[t.target].begin(), future[t.target].end());
        grew = grew || future[s].size() != before;
      }
  }
  for (std::uint32_t s = 0; s < n; ++s)
    dfa.states[s].possible_future =
        automata::lexer::GroupSet::from_ids(groups, std::vector<std::uint32_t>(future[s].begin(), future[s].end()));
  return dfa;
}

// Every lexing of a token from a lexer state, by brute force (the model of
// configurations, each a single state here).
using testing::Outcomes;
Outcomes outcomes(const automata::lexer::DFA& dfa, const DisallowedFollows& follows, std::string_view token,
                  std::uint32_t state) {
  return testing::LexingModel{dfa, follows, nullptr}(token, state);
}

TEST(CombinedEquivalence, StatesEndingALexemeAtMoreOffsetsKeepTheirOwnClass) {
  const automata::lexer::DFA dfa = two_offset_lexer();
  const DisallowedFollows none;
  // Asks the model first: if it saw no difference between states 1 and 2 on aab, keeping them
  // apart would prove nothing.
  ASSERT_NE(outcomes(dfa, none, "aab", 1), outcomes(dfa, none, "aab", 2));
  const auto vocab = ds::Vocab::from_pairs({{0, "aab"}});
  const std::vector<std::uint8_t> active = {1, 1};
  CombinedEquivalenceRequest request{.partition_label = "p0", .lexer = dfa, .vocab = *vocab, .follow_map = none};
  // The request runs without active terminals or a table here and with both below. The states must
  // stay apart both times, since the two requests may reach their classes in different ways.
  const CombinedEquivalenceResult compat = run_combined_equivalence(request);
  EXPECT_NE(compat.state_partition.class_by_state[1], compat.state_partition.class_by_state[2]);
  request.active_terminals = active;
  request.raw_table = std::make_shared<const std::vector<std::uint32_t>>(dense_transition_table(dfa));
  const CombinedEquivalenceResult raw = run_combined_equivalence(request);
  EXPECT_NE(raw.state_partition.class_by_state[1], raw.state_partition.class_by_state[2]);
}

// The driver's classes are sound: states of one class lex every token
// alike, and tokens of one class lex alike from every classed state. Random lexers merge states in the prepass (restricted
// observation), with and without max-length passes after it.
TEST(CombinedEquivalence, ClassesLexAlikeAfterThePrepass) {
  std::mt19937 rng(29);
  // A token's id is its position in this list, so the checks can turn a class member t back into
  // bytes with words[t].
  const std::vector<std::string> words = {"a", "b", "c", "aa", "ab", "ba", "ca", "abc", "cab", "bb", "aab", "bca", "ccc"};
  ::unsetenv("QUARVEL_STATE_EQUIV_PASSES");
  // The three counters are checked after the loop. Comparing class members says nothing when each
  // class has one member, so the test must also show that merges took place.
  std::uint64_t merged_states = 0, merged_tokens = 0, premerged = 0;
  for (int round = 0; round < 60; ++round) {
    const automata::lexer::DFA dfa = random_lexer(rng, 3 + rng() % 10, 1 + rng() % 3);
    ds::VocabPairs pairs;
    // Dropping about a quarter of the words gives each round another vocabulary and leaves gaps in
    // the ids.
    for (std::uint32_t id = 0; id < words.size(); ++id)
      if (rng() % 4 != 0) pairs.emplace_back(id, words[id]);
    const auto vocab = ds::Vocab::from_pairs(pairs);
    DisallowedFollows follows;
    // Odd rounds put one random terminal in the set for terminal 0, while even rounds leave the
    // map empty, so classes are checked with and without follow limits.
    if (round % 2) {
      follows[0] = ds::bitset_new_zeroed(3);
      follows[0].insert(rng() % 3);
    }
    // The empty list still runs the restricted-observation pass; the other value adds two
    // max-length passes after it.
    for (const char* passes : {"", "max_length,max_length"}) {
      ::setenv("QUARVEL_L2P_STATE_EQUIV_PASSES", passes, 1);
      const CombinedEquivalenceResult r =
          run_combined_equivalence({.partition_label = "p0", .lexer = dfa, .vocab = *vocab, .follow_map = follows});
      const StatePartition& states = r.state_partition;
      // Adds one for each run in which the prepass left fewer representatives than the lexer has
      // states.
      premerged += r.stats.restricted_observation_reps < dfa.state_count();
      for (const std::vector<std::uint32_t>& members : states.members) {
        merged_states += members.size() - 1;
        // Comparing each member with the first is enough: if all equal the first, they equal each
        // other.
        for (std::uint32_t s : members)
          for (const auto& [id, bytes] : pairs)
            ASSERT_EQ(outcomes(dfa, follows, bytes, s), outcomes(dfa, follows, bytes, members.front()))
                << "round " << round << " passes '" << passes << "' states " << s << " " << members.front()
                << " token '" << bytes << "'";
      }
      for (const std::vector<std::uint32_t>& members : r.token_partition.members) {
        merged_tokens += members.size() - 1;
        // Tokens are compared from one state per class only. The loop above has already shown that
        // the other states of a class lex every token in the same way.
        for (std::uint32_t t : members)
          for (const std::vector<std::uint32_t>& c : states.members)
            ASSERT_EQ(outcomes(dfa, follows, words[t], c.front()), outcomes(dfa, follows, words[members.front()], c.front()))
                << "round " << round << " passes '" << passes << "' tokens '" << words[t] << "' '"
                << words[members.front()] << "' state " << c.front();
      }
    }
  }
  ::unsetenv("QUARVEL_L2P_STATE_EQUIV_PASSES");
  EXPECT_GT(merged_states, 50u);
  EXPECT_GT(merged_tokens, 100u);
  EXPECT_GT(premerged, 10u);  // the prepass does merge states first
}

TEST(RawQuotientPath, GatesAndOrder) {
  using L = RawQuotientLabel;
  // The label is matched whole, not by prefix, so p80 is an ordinary label and gets the ordinary
  // limits.
  EXPECT_EQ(raw_quotient_label("p7"), L::P7);
  EXPECT_EQ(raw_quotient_label("p8"), L::P8);
  EXPECT_EQ(raw_quotient_label("p80"), L::Other);
  struct Gate {
    L label;
    bool long_tokens;
    std::uint64_t tokens, total;
    bool passes;
  };
  // An ordinary label passes with at most 16 tokens and 64 bytes, and p7 and p8 with at most 48
  // and 256; both limits must hold. The long-token flag lets an ordinary label through far above
  // them, as the row with 5000 tokens shows.
  for (const Gate& g : std::vector<Gate>{{L::Other, false, 16, 64, true},
                                         {L::Other, false, 17, 64, false},
                                         {L::Other, false, 16, 65, false},
                                         {L::Other, true, 5000, 90000, true},
                                         {L::P7, false, 48, 256, true},
                                         {L::P8, false, 48, 256, true},
                                         {L::P7, false, 49, 256, false},
                                         {L::P8, false, 48, 257, false},
                                         {L::Other, false, 48, 256, false}})
    EXPECT_EQ(raw_quotient_gates(g.label, g.long_tokens, g.tokens, g.total), g.passes)
        << static_cast<int>(g.label) << " " << g.tokens << " " << g.total;
  // Tokens go first only from 512 in the first count and 256 in the second. Labels p7 and p8
  // refuse even at 100000 each.
  EXPECT_TRUE(raw_quotient_vocab_first(L::Other, 512, 256));
  EXPECT_FALSE(raw_quotient_vocab_first(L::Other, 511, 256));
  EXPECT_FALSE(raw_quotient_vocab_first(L::Other, 512, 255));
  EXPECT_FALSE(raw_quotient_vocab_first(L::P7, 100000, 100000));
  EXPECT_FALSE(raw_quotient_vocab_first(L::P8, 100000, 100000));
}

TEST(RawQuotientPath, SwitchForms) {
  const char* force = "QUARVEL_FORCE_ALL_L2P";
  const char* strict = "QUARVEL_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE";
  struct Form {
    const char* value;  // null: unset
    bool on;
  };
  // Only a blank value, 0 and false, after trimming and without regard to case, keep a switch off.
  // Words such as no and off count as on, so they cannot be used to disable it.
  for (const Form& f : std::vector<Form>{{nullptr, false}, {"", false}, {" 0 ", false}, {"False", false},
                                         {"1", true}, {"yes", true}, {"no", true}, {"off", true}}) {
    // Both variables get the same value, so the lines with the argument true show that only the
    // strict switch is held back and the force switch still follows its variable.
    for (const char* name : {force, strict}) {
      if (f.value == nullptr) ::unsetenv(name); else ::setenv(name, f.value, 1);
    }
    EXPECT_EQ(raw_quotient_switches(false).force_all_l2p, f.on) << (f.value ? f.value : "unset");
    EXPECT_EQ(raw_quotient_switches(false).strict_reference, f.on) << (f.value ? f.value : "unset");
    EXPECT_FALSE(raw_quotient_switches(true).strict_reference);  // the baseline build's suppression
    EXPECT_EQ(raw_quotient_switches(true).force_all_l2p, f.on);
  }
  ::unsetenv(force);
  ::unsetenv(strict);
}

// Fills in the fields these tests share. The table may be null, which some callers use to test a
// request without one.
CombinedEquivalenceRequest raw_request(std::string_view label, const automata::lexer::DFA& dfa, const ds::Vocab& vocab,
                                       const DisallowedFollows& follows, std::span<const std::uint8_t> active,
                                       const SharedTable& raw) {
  CombinedEquivalenceRequest r{.partition_label = label, .lexer = dfa, .vocab = vocab, .follow_map = follows};
  r.active_terminals = active;
  r.raw_table = raw;
  return r;
}

// The tokens starting with 'a' and at least two bytes long share a first byte:
// states with a move on it class by what their targets make of the rest,
// every state without one falls into one more class; one shorter token or
// another first byte makes the path decline, as does a large partition.
TEST(RawQuotientPath, FirstByteFactorizationAndDeclines) {
  const automata::lexer::DFA dfa = ab_lexer();
  const auto raw = std::make_shared<const std::vector<std::uint32_t>>(dense_transition_table(dfa));
  const std::vector<std::uint8_t> active = {1, 1};
  const DisallowedFollows none;
  ::unsetenv("QUARVEL_FORCE_ALL_L2P");
  // Tokens 4 and 6 have equal bytes, and all three start with a and are two bytes long, as the
  // factorization requires.
  const auto shared = ds::Vocab::from_pairs({{2, "aa"}, {4, "ab"}, {6, "ab"}});
  const std::optional<CombinedEquivalenceResult> f =
      raw_quotient_equivalence(raw_request("p8", dfa, *shared, none, active, raw), none, 0);
  ASSERT_TRUE(f.has_value());
  // Only the start moves on a. States 1 and 2 have no such move and fall together into the extra
  // class, whose representative is its smallest state, 1.
  EXPECT_EQ(f->state_partition.members, (std::vector<std::vector<std::uint32_t>>{{0}, {1, 2}}));
  EXPECT_EQ(f->state_partition.representatives, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(f->stats.restricted_observation_reps, 1u);  // the one quote target
  EXPECT_EQ(f->stats.exact_reps, 2u);
  // One class per distinct byte string: the two "ab" walk alike.
  EXPECT_EQ(f->token_partition.members, (std::vector<std::vector<std::uint32_t>>{{2}, {4, 6}}));
  // The first list has a one-byte token and the second mixes first bytes; either one is enough to
  // get no result under p8.
  for (const ds::VocabPairs& pairs : std::vector<ds::VocabPairs>{{{0, "a"}, {1, "ab"}}, {{0, "ab"}, {1, "ba"}}}) {
    const auto vocab = ds::Vocab::from_pairs(pairs);
    EXPECT_FALSE(raw_quotient_equivalence(raw_request("p8", dfa, *vocab, none, active, raw), none, 0));
  }
  // Forced through L2P, "p8" takes the quotient of the raw observation.
  for (const char* on : {"1", "true"}) {
    ::setenv("QUARVEL_FORCE_ALL_L2P", on, 1);
    const std::optional<CombinedEquivalenceResult> q =
        raw_quotient_equivalence(raw_request("p8", dfa, *shared, none, active, raw), none, 0);
    ASSERT_TRUE(q.has_value());
    // This path keeps all three states as representatives, where the factorization above counted
    // only the one target of a. The token classes still come out as two, aa and both ab.
    EXPECT_EQ(q->stats.restricted_observation_reps, 3u) << on;  // the start, the end of a, the end of b
    EXPECT_EQ(q->token_partition.members.size(), 2u);
  }
  ::unsetenv("QUARVEL_FORCE_ALL_L2P");
  // 17 tokens, 56 bytes, no more than the longest (40) times the bytes used (2).
  ds::VocabPairs many;
  // Sixteen one-byte tokens and one of 40 bytes are one token over the ordinary limit of 16 and
  // well inside the limits of p7.
  for (std::uint32_t id = 0; id < 16; ++id) many.emplace_back(id, "a");
  std::string long_token;
  for (int i = 0; i < 20; ++i) long_token += "ab";
  many.emplace_back(16, long_token);
  const auto large = ds::Vocab::from_pairs(many);
  // The same tokens are refused under p0 and accepted under p7 below, so the label alone decides.
  EXPECT_FALSE(raw_quotient_equivalence(raw_request("p0", dfa, *large, none, active, raw), none, 0));
  const std::optional<CombinedEquivalenceResult> labelled =
      raw_quotient_equivalence(raw_request("p7", dfa, *large, none, active, raw), none, 0);
  ASSERT_TRUE(labelled.has_value());
  EXPECT_EQ(labelled->token_partition.members.size(), 2u);  // sixteen "a" and the long token
  // Now the total is 16 * 4 + 40 = 104, above the product 40 * 2 = 80, so p0 gets through although
  // 17 tokens and 104 bytes both exceed its small limits.
  for (std::uint32_t id = 0; id < 16; ++id) many[id].second = "abab";  // 104 bytes: the long-token gate
  EXPECT_TRUE(raw_quotient_equivalence(raw_request("p0", dfa, *ds::Vocab::from_pairs(many), none, active, raw), none, 0));
  // An empty partition passes the small gate.
  const auto empty = ds::Vocab::from_pairs({});
  const std::optional<CombinedEquivalenceResult> e =
      raw_quotient_equivalence(raw_request("p0", dfa, *empty, none, active, raw), none, 0);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->token_partition.class_by_state, (std::vector<std::uint32_t>{X}));
  EXPECT_TRUE(e->token_partition.members.empty());
}

// The first-byte line names no partition; the two others start with it.
TEST(RawQuotientPath, ProfileLines) {
  const automata::lexer::DFA dfa = ab_lexer();
  const auto raw = std::make_shared<const std::vector<std::uint32_t>>(dense_transition_table(dfa));
  const std::vector<std::uint8_t> active = {1, 1};
  const DisallowedFollows none;
  const auto vocab = ds::Vocab::from_pairs({{2, "aa"}, {4, "ab"}});
  ::unsetenv("QUARVEL_FORCE_ALL_L2P");
  ::unsetenv("QUARVEL_RAW_RESTRICTED_SIGNATURE_REFINE");
  ::setenv("QUARVEL_PROFILE_L2P_TIMING", "", 1);
  // Runs the path once and returns what it wrote to standard error, split into lines. It also
  // checks that a result came back, since a path that declined might print nothing and look like a
  // silent success.
  const auto lines_of = [&](std::string_view label) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(raw_quotient_equivalence(raw_request(label, dfa, *vocab, none, active, raw), none, 0));
    std::vector<std::string> lines;
    std::istringstream in(::testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const std::vector<std::string> quotient = lines_of("p3");
  ASSERT_EQ(quotient.size(), 2u);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. It ends before the first timing, whose value changes from run to run.
  EXPECT_EQ(quotient[0].rfind("[quarvel/profile][raw_restricted_observation] partition=p3 labels_ms=", 0), 0u);
  EXPECT_NE(quotient[0].find(" certificate_ms=0.000 rounds=0 reps=3"), std::string::npos) << quotient[0];
  EXPECT_EQ(quotient[1], "[quarvel/profile][raw_quotient_equivalence_order] partition=p3 dedup_tokens=2 pre_states=3 "
                         "vocab_first=false");
  const std::vector<std::string> factored = lines_of("p8");
  ASSERT_EQ(factored.size(), 1u);
  // Byte 97 is the shared first letter a. There is one line only, unlike the pair printed for p3,
  // because the factorization returns before the quotient steps.
  EXPECT_EQ(factored[0].rfind("[quarvel/profile][p8_first_byte_factorization] first_byte=97 quote_targets=1 "
                              "seeded_suffix_factorized=true exact_reps=2 view_ms=",
                              0),
            0u)
      << factored[0];
  ::unsetenv("QUARVEL_PROFILE_L2P_TIMING");
  // The variable was set to an empty string above and still produced lines, so its presence is
  // what counts; once it is unset the same call must print nothing.
  EXPECT_TRUE(lines_of("p3").empty());
}

// The raw quotient path's classes are sound under every label and switch:
// states of one class lex every token alike, tokens of one class lex alike
// from every class; under "p7" and "p8" every token is a class of its own.
TEST(RawQuotientPath, ClassesLexAlike) {
  std::mt19937 rng(103);
  const std::vector<std::string> words = {"a", "b", "c", "aa", "ab", "ba", "ca", "abc", "cab", "bb", "aab", "bca", "ccc"};
  struct Setting {
    const char* label;
    const char* force;
    const char* strict;
    const char* signature;
  };
  // Each row gives a label and the values of three variables, where null means unset. The rows
  // cover the quotient with and without signature refinement, the strict reference, and p8 both
  // factorized and forced through the quotient.
  const std::vector<Setting> settings = {{"p0", nullptr, nullptr, nullptr}, {"p0", nullptr, nullptr, "1"},
                                         {"p7", nullptr, nullptr, nullptr}, {"p7", nullptr, "1", nullptr},
                                         {"p8", nullptr, nullptr, nullptr}, {"p8", "1", nullptr, nullptr},
                                         {"p8", "1", "1", nullptr}};
  const auto set = [](const char* name, const char* value) {
    // Null has to remove the variable, not skip it; otherwise a value from the previous setting
    // would stay and the next row would test something else.
    if (value == nullptr) ::unsetenv(name); else ::setenv(name, value, 1);
  };
  std::uint64_t merged_states = 0, merged_tokens = 0, factorized = 0;
  for (int round = 0; round < 60; ++round) {
    const automata::lexer::DFA dfa = random_lexer(rng, 3 + rng() % 10, 1 + rng() % 3);
    const auto raw = std::make_shared<const std::vector<std::uint32_t>>(dense_transition_table(dfa));
    const std::vector<std::uint8_t> active(3, 1);
    // One round in three keeps only tokens that p8 can factorize. Without such rounds the unforced
    // p8 rows would nearly always decline and their classes would go unchecked.
    const bool first_byte = round % 3 == 0;  // tokens of "a" and at least two bytes
    ds::VocabPairs pairs;
    for (std::uint32_t id = 0; id < words.size(); ++id)
      if (rng() % 4 != 0 && (!first_byte || (words[id].size() >= 2 && words[id][0] == 'a')))
        pairs.emplace_back(id, words[id]);
    const auto vocab = ds::Vocab::from_pairs(pairs);
    DisallowedFollows follows;
    if (round % 2) {
      follows[0] = ds::bitset_new_zeroed(3);
      follows[0].insert(rng() % 3);
    }
    for (const Setting& setting : settings) {
      set("QUARVEL_FORCE_ALL_L2P", setting.force);
      set("QUARVEL_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE", setting.strict);
      set("QUARVEL_RAW_RESTRICTED_SIGNATURE_REFINE", setting.signature);
      const std::string where = "round " + std::to_string(round) + " " + setting.label +
                                (setting.force ? " forced" : "") + (setting.strict ? " strict" : "");
      const std::optional<CombinedEquivalenceResult> r =
          raw_quotient_equivalence(raw_request(setting.label, dfa, *vocab, follows, active, raw), follows, 0);
      // Unforced p8 gives a result only when the round was built for it and at least one token was
      // drawn. All other settings must accept, as 13 short words stay within the ordinary limits.
      const bool declines = std::string(setting.label) == "p8" && !setting.force && (!first_byte || pairs.empty());
      ASSERT_EQ(r.has_value(), !declines) << where;
      if (!r) continue;
      factorized += std::string(setting.label) == "p8" && !setting.force;
      const StatePartition& states = r->state_partition;
      // Every lexer state has an entry in the table, including any that no class holds.
      ASSERT_EQ(states.class_by_state.size(), dfa.state_count());
      for (const std::vector<std::uint32_t>& members : states.members) {
        merged_states += members.size() - 1;
        for (std::uint32_t s : members)
          for (const auto& [id, bytes] : pairs)
            ASSERT_EQ(outcomes(dfa, follows, bytes, s), outcomes(dfa, follows, bytes, members.front()))
                << where << " states " << s << " " << members.front() << " token '" << bytes << "'";
      }
      // The words all differ, so one class per token means as many classes as pairs. Under p0
      // tokens may merge, and the loop below checks those merges.
      if (std::string(setting.label) != "p0") ASSERT_EQ(r->token_partition.members.size(), pairs.size()) << where;
      for (const std::vector<std::uint32_t>& members : r->token_partition.members) {
        merged_tokens += members.size() - 1;
        for (std::uint32_t t : members)
          for (const std::vector<std::uint32_t>& c : states.members)
            ASSERT_EQ(outcomes(dfa, follows, words[t], c.front()), outcomes(dfa, follows, words[members.front()], c.front()))
                << where << " tokens '" << words[t] << "' '" << words[members.front()] << "' state " << c.front();
      }
    }
  }
  // Clears what the last setting left behind, so that later tests in this process start from the
  // defaults.
  for (const char* name : {"QUARVEL_FORCE_ALL_L2P", "QUARVEL_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE",
                           "QUARVEL_RAW_RESTRICTED_SIGNATURE_REFINE"})
    ::unsetenv(name);
  // The random lexers differ between compilers (the order in which a call's
  // arguments draw from the generator is theirs to choose): the bounds only
  // say the oracle is not vacuous.
  EXPECT_GT(merged_states, 100u);
  EXPECT_GT(merged_tokens, 30u);
  EXPECT_GT(factorized, 10u);
}

// The lexer with a new start state 0 whose epsilon edge leads to the old
// start (now 1); every old state s is s + 1. It lexes as the old one does,
// so the brute-force outcomes of old state s stand for new state s + 1 (and
// for 0, whose closure is the old start).
automata::lexer::DFA with_epsilon_start(const automata::lexer::DFA& dfa) {
  // The copy has one state more than the original, and its new start has no byte moves of its own:
  // everything it can do comes through the epsilon edge to state 1.
  automata::lexer::DFA out;
  out.states.resize(dfa.state_count() + 1);
  out.states[0].epsilon_targets = {1};
  out.states[0].finalizers = automata::lexer::GroupSet(dfa.states[0].finalizers.len());
  out.states[0].possible_future = dfa.states[0].possible_future;
  for (std::uint32_t s = 0; s < dfa.state_count(); ++s) {
    automata::lexer::DfaState state = dfa.states[s];
    // Targets must shift by one along with the states, or each edge would lead to the state before
    // the one meant.
    for (automata::lexer::DfaTransition& t : state.transitions) t.target += 1;
    out.states[s + 1] = std::move(state);
  }
  return out;
}

// Turns a state of the shifted lexer back into one the brute-force model knows: 0 and 1 both give
// 0, and 2 gives 1. Without the epsilon start the number is unchanged.
std::uint32_t old_state(bool epsilon, std::uint32_t s) { return epsilon && s > 0 ? s - 1 : s; }

// Puts each state in a class of its own, as a prepass that merged nothing would, so that any merge
// seen later is the work of the path under test.
StatePartition identity_partition(std::uint32_t n) {
  std::vector<std::uint32_t> classes(n);
  for (std::uint32_t s = 0; s < n; ++s) classes[s] = s;
  return state_partition_from_classes(std::move(classes), n);
}

// The factorization's classes are sound over both token-boundary tables:
// states of one class lex every token alike, tokens of one class lex alike
// from every class, and each class keeps whole prepass classes. The
// prepass is the global token-position quotient or every state alone.
TEST(TokenBoundaryFactorization, ClassesLexAlikeOverTheViewAndTheTable) {
  std::mt19937 rng(29105);
  const std::vector<std::string> words = {"a", "b", "c", "aa", "ab", "ba", "ca", "abc", "cab", "bb", "aab", "bca", "ccc"};
  std::uint64_t merged_states = 0, merged_tokens = 0, factorized = 0, views = 0;
  // An empty value is enough to turn on the profile line, and that line is the only sign here of
  // whether the factorization itself ran.
  const quarvel::test_support::ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "");
  for (int round = 0; round < 80; ++round) {
    const automata::lexer::DFA base = random_lexer(rng, 3 + rng() % 10, 1 + rng() % 3);
    const bool epsilon = round % 2 == 1;
    const automata::lexer::DFA dfa = epsilon ? with_epsilon_start(base) : base;
    // Rounds 0 to 3 of each four cover the plain and the epsilon lexer, first with mixed tokens
    // and then with tokens that share the first byte a.
    const bool first_byte = round % 4 >= 2;  // tokens of "a" and at least two bytes
    ds::VocabPairs pairs;
    for (std::uint32_t id = 0; id < words.size(); ++id)
      if (rng() % 4 != 0 && (!first_byte || (words[id].size() >= 2 && words[id][0] == 'a')))
        pairs.emplace_back(id, words[id]);
    // A round that drew no tokens is skipped, because the path refuses an empty vocabulary and the
    // check for a result below would fail.
    if (pairs.empty()) continue;
    const auto vocab = ds::Vocab::from_pairs(pairs);
    DisallowedFollows follows;
    if (round % 3 == 0) {
      follows[0] = ds::bitset_new_zeroed(3);
      follows[0].insert(rng() % 3);
    }
    const std::vector<std::uint8_t> active(3, 1);
    const auto raw = std::make_shared<const std::vector<std::uint32_t>>(dense_transition_table(dfa));
    const std::optional<GlobalTokenPositionQuotient> quotient = global_token_position_quotient(dfa, *vocab, {});
    ASSERT_TRUE(quotient);
    // The request keeps only a pointer to the prepass. That holds here because the braced list
    // lives until the loop ends and each request is used within its own turn.
    for (const StatePartition& prepass : {quotient->state_partition, identity_partition(dfa.state_count())}) {
      CombinedEquivalenceRequest request = raw_request("p8", dfa, *vocab, follows, active, raw);
      request.raw_partition = &prepass;
      const std::string where = "round " + std::to_string(round) + (epsilon ? " view" : " table");
      ::testing::internal::CaptureStderr();
      const std::optional<CombinedEquivalenceResult> r = token_boundary_first_byte_factorization(request, follows, 0);
      const bool line = ::testing::internal::GetCapturedStderr().find("[token_boundary_first_byte_factorization]") !=
                        std::string::npos;
      ASSERT_TRUE(r.has_value()) << where;
      // The line must appear exactly when the lexer has an epsilon start and the tokens share a
      // first byte. In the other rounds the path still returns a result, only without this step.
      EXPECT_EQ(line, epsilon && first_byte) << where;
      factorized += line;
      views += epsilon;
      const StatePartition& states = r->state_partition;
      ASSERT_EQ(states.class_by_state.size(), dfa.state_count());
      // The count is of prepass classes, not lexer states, since the path works on one
      // representative for each class.
      EXPECT_EQ(r->stats.initial_states_considered, prepass.class_count());
      // Each state must have the class of its prepass representative, so the result may join
      // prepass classes but never split one.
      for (std::uint32_t s = 0; s < dfa.state_count(); ++s)
        ASSERT_EQ(states.class_by_state[s], states.class_by_state[prepass.representatives[prepass.class_by_state[s]]]);
      for (const std::vector<std::uint32_t>& members : states.members) {
        merged_states += members.size() - 1;
        // The model runs on the lexer without the epsilon edge, so states are mapped back first.
        // New states 0 and 1 then ask the same question, which is right because both behave as the
        // old start.
        for (std::uint32_t s : members)
          for (const auto& [id, bytes] : pairs)
            ASSERT_EQ(outcomes(base, follows, bytes, old_state(epsilon, s)),
                      outcomes(base, follows, bytes, old_state(epsilon, members.front())))
                << where << " states " << s << " " << members.front() << " token '" << bytes << "'";
      }
      for (const std::vector<std::uint32_t>& members : r->token_partition.members) {
        merged_tokens += members.size() - 1;
        for (std::uint32_t t : members)
          for (const std::vector<std::uint32_t>& c : states.members)
            ASSERT_EQ(outcomes(base, follows, words[t], old_state(epsilon, c.front())),
                      outcomes(base, follows, words[members.front()], old_state(epsilon, c.front())))
                << where << " tokens '" << words[t] << "' '" << words[members.front()] << "' state " << c.front();
      }
    }
  }
  // These bounds show that the comparisons had something to compare: states and tokens were
  // merged, the factorization ran, and many rounds used the epsilon start.
  EXPECT_GT(merged_states, 100u);
  EXPECT_GT(merged_tokens, 20u);
  EXPECT_GT(factorized, 10u);
  EXPECT_GT(views, 50u);
}

// A = "a" (0), B = "b" (1) and X = "bx" (2). From the start, "ab" lexes
// A then B and "ax" dies after A: the rests "b" and "x" are prefixes of no
// token, so the view must hold the steps of token suffixes from the start
// for the two to stay apart. The same holds after a run of 3,000 A's, whose
// suffixes together hold millions of bytes: the rests are walked along the
// tokens' trie, not one by one.
TEST(TokenBoundaryFactorization, RestsAfterATerminalAreWalkedFromTheStart) {
  automata::lexer::DFA base;
  base.states.resize(4);
  base.states[0].transitions = {{'a', 1}, {'b', 2}};
  base.states[2].transitions = {{'x', 3}};
  // State 2, after b, ends terminal 1 and can still finish terminal 2 through x, so its futures
  // hold 2 while its finals hold 1.
  const std::vector<std::vector<std::uint32_t>> finals = {{}, {0}, {1}, {2}}, futures = {{0, 1, 2}, {}, {2}, {}};
  for (std::uint32_t s = 0; s < 4; ++s) {
    base.states[s].finalizers = automata::lexer::GroupSet::from_ids(3, finals[s]);
    base.states[s].possible_future = automata::lexer::GroupSet::from_ids(3, futures[s]);
  }
  const DisallowedFollows none;
  const automata::lexer::DFA dfa = with_epsilon_start(base);
  const std::vector<std::uint8_t> active(3, 1);
  const StatePartition prepass = identity_partition(dfa.state_count());
  // The suffixes of one 3,001-byte token add up to 3001 * 3002 / 2 = 4,504,501 bytes, which is why
  // the long run needs the shared walk; the short run checks the same rule at a size easy to
  // follow by hand.
  for (const std::string& run : {std::string("a"), std::string(3000, 'a')}) {
    const std::string ab = run + "b", ax = run + "x";
    ASSERT_NE(outcomes(base, none, ab, 0), outcomes(base, none, ax, 0));
    const auto vocab = ds::Vocab::from_pairs({{1, ab}, {2, ax}});
    // No table is passed, so the steps from the start have to come from the view built for the
    // epsilon lexer.
    CombinedEquivalenceRequest request = raw_request("p8", dfa, *vocab, none, active, nullptr);
    request.raw_partition = &prepass;
    const std::optional<CombinedEquivalenceResult> r = token_boundary_first_byte_factorization(request, none, 0);
    ASSERT_TRUE(r) << run.size();
    // Joining the two tokens would treat one that lexes fully like one that dies after its last a.
    EXPECT_NE(r->token_partition.class_by_state[1], r->token_partition.class_by_state[2]) << run.size();
  }
}

TEST(TokenBoundaryFactorization, PreconditionsAndTheFirstByte) {
  const automata::lexer::DFA dfa = with_epsilon_start(ab_lexer());
  const DisallowedFollows none;
  const std::vector<std::uint8_t> active(2, 1);
  const auto raw = std::make_shared<const std::vector<std::uint32_t>>(dense_transition_table(dfa));
  const StatePartition prepass = identity_partition(dfa.state_count());
  // Changes one condition at a time against a request that works, so each refusal below has a
  // single cause.
  const auto run = [&](const ds::Vocab& vocab, const StatePartition& p, bool with_active) {
    CombinedEquivalenceRequest request = raw_request("p7", dfa, vocab, none, active, raw);
    if (!with_active) request.active_terminals.reset();
    request.raw_partition = &p;
    return token_boundary_first_byte_factorization(request, none, 0);
  };
  const auto tokens = ds::Vocab::from_pairs({{1, "ab"}, {2, "aa"}});
  EXPECT_TRUE(run(*tokens, prepass, true));
  EXPECT_FALSE(run(*tokens, prepass, false));
  // The prepass must cover each lexer state; one entry short is refused before it can be indexed
  // past its end.
  EXPECT_FALSE(run(*tokens, identity_partition(dfa.state_count() - 1), true));
  // Here the table has the right length but holds no class at all, so there is no source state to
  // start from.
  EXPECT_FALSE(run(*tokens, StatePartition{std::vector<std::uint32_t>(dfa.state_count(), X), {}, {}}, true));
  // An empty token has no first byte and no walk, and its presence refuses the whole vocabulary,
  // not just that token.
  EXPECT_FALSE(run(*ds::Vocab::from_pairs({{1, "ab"}, {2, ""}}), prepass, true));
  EXPECT_FALSE(run(*ds::Vocab::from_pairs({}), prepass, true));
  StatePartition beyond = prepass;
  // The largest valid state is the count minus one, so a representative equal to the count points
  // just past the lexer.
  beyond.representatives.back() = dfa.state_count();
  EXPECT_FALSE(run(*tokens, beyond, true));

  // ab and aa share their first byte; a one-byte token switches the
  // factorization off; every source dead on 'b' is one class.
  const quarvel::test_support::ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "");
  // Returns the factorization's line from its tag to the end of the line, or an empty string if it
  // was not printed. The result is required in both cases, since not factorizing is no refusal.
  const auto line_of = [&](const ds::Vocab& vocab) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(run(vocab, prepass, true));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::size_t at = err.find("[quarvel/profile][token_boundary_first_byte_factorization] ");
    return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
  };
  const std::string shared = line_of(*tokens);
  EXPECT_EQ(shared.rfind("[quarvel/profile][token_boundary_first_byte_factorization] partition=p7 first_byte=97 "
                         "source_states=", 0), 0u) << shared;
  // On a, the new start and the old one both reach the end of a, which makes one target. The two
  // dead ends have no such move and form the second class.
  EXPECT_NE(shared.find(" prefix_targets=1 behavior_classes=2"), std::string::npos) << shared;
  // Unlike the raw quotient path under p8, which declines on a one-byte token, this path still
  // answers and only leaves the factorization out.
  EXPECT_EQ(line_of(*ds::Vocab::from_pairs({{1, "ab"}, {2, "aa"}, {3, "a"}})), "");
  const std::string dead = line_of(*ds::Vocab::from_pairs({{1, "ba"}, {2, "bb"}}));
  EXPECT_NE(dead.find(" first_byte=98 "), std::string::npos) << dead;
  // The plain lexer never factorizes, whatever its tokens share.
  const automata::lexer::DFA plain = ab_lexer();
  const StatePartition plain_prepass = identity_partition(plain.state_count());
  // The table is null here, so the path cannot take a ready one from the request and must still
  // give a result for a lexer without epsilon edges.
  CombinedEquivalenceRequest request = raw_request("p7", plain, *tokens, none, active, nullptr);
  request.raw_partition = &plain_prepass;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(token_boundary_first_byte_factorization(request, none, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("first_byte_factorization"), std::string::npos);
  // The table branch pairs representatives and sorted sources by position:
  // representatives that do not ascend are a broken invariant.
  const StatePartition descending{{2, 1, 0}, {{2}, {1}, {0}}, {2, 1, 0}};
  request.raw_partition = &descending;
  // This is an exception and not an empty result: the earlier cases are inputs the path may turn
  // down, while pairing by position with a wrong order would give states the classes of others.
  EXPECT_THROW(token_boundary_first_byte_factorization(request, none, 0), InternalStop);
}

// The driver returns the factorization's result unchanged; a prepass it
// refuses sends the driver down its general path.
TEST(TokenBoundaryFactorization, DriverTakesItFirst) {
  const automata::lexer::DFA dfa = ab_lexer();
  const DisallowedFollows none;
  const std::vector<std::uint8_t> active(2, 1);
  const auto vocab = ds::Vocab::from_pairs({{3, "ab"}, {5, "ba"}, {7, "aa"}});
  const StatePartition prepass = identity_partition(dfa.state_count());
  CombinedEquivalenceRequest request = raw_request("p8", dfa, *vocab, none, active, nullptr);
  request.raw_partition = &prepass;
  const CombinedEquivalenceResult via_driver = run_combined_equivalence(request);
  // The direct call gets the same request as the driver. Equal partitions for both states and
  // tokens show that the driver adds no step of its own afterwards.
  const std::optional<CombinedEquivalenceResult> direct = token_boundary_first_byte_factorization(request, none, 0);
  ASSERT_TRUE(direct);
  EXPECT_EQ(via_driver.state_partition, direct->state_partition);
  EXPECT_EQ(via_driver.token_partition, direct->token_partition);
  // The early return leaves out the max-length passes, and the statistics have to say so.
  EXPECT_TRUE(via_driver.stats.max_length_skipped);
  // One state too many makes the prepass unusable for this lexer.
  const StatePartition wrong = identity_partition(dfa.state_count() + 1);
  request.raw_partition = &wrong;
  CombinedEquivalenceRequest general = raw_request("p8", dfa, *vocab, none, active, nullptr);
  // The refused prepass must have no effect on the answer: the state classes equal those of a
  // request that never had one.
  EXPECT_EQ(run_combined_equivalence(request).state_partition, run_combined_equivalence(general).state_partition);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
