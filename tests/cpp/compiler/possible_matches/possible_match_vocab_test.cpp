// The possible-match vocabulary build: its strategy rules, the row of a
// structured dispatch's state 0, and its three artifacts against the
// brute-force definition, read through the state and token partitions.
#include "compiler/constraint_possible_matches/possible_match_vocab.hpp"
#include "compiler/constraint_possible_matches/vocab_equiv_walks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "../../automata/lexer/lexer_test_support.hpp"
#include "ds/token_set.hpp"
#include "../../support/small_stack.hpp"
#include "pm_test_support.hpp"

namespace quarvel::compiler::constraint_possible_matches {
namespace {

using namespace possible_matches::testing;
using automata::lexer::Tokenizer;

// Ids 3i + 1 for token i, every fourth token again under 3i + 2.
std::vector<ds::VocabEntry> id_entries(const std::vector<std::string>& tokens) {
  std::vector<ds::VocabEntry> out;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) {
    out.push_back({3 * i + 1, tokens[i]});
    if (i % 4 == 0) out.push_back({3 * i + 2, tokens[i]});
  }
  return out;
}

TEST(PossibleMatchVocab, ArtifactsMatchTheDefinitionUnderEveryStrategySetting) {
  struct Case {
    std::string qvel;
    bool singletons;
    std::string alphabet;
  };
  const std::string list = stages::id_map_and_terminal_dwa::testing::LIST_QVEL;
  const std::vector<Case> cases = {
      {list, false, "[],xyzpqrab09"},
      {list, true, "[],xyzpqrab09"},
      {keyword_grammar(140), false, "k0123456789"},
  };
  const std::vector<std::pair<const char*, const char*>> settings = {
      {"QUARVEL_PM_SPARSE_ROOT_COLLECT", "0"},
      {"QUARVEL_PM_SPARSE_ROOT_MAX_STATES", "100000"},
      {"QUARVEL_PM_NFA_POWERSET_COLLECT", "false"},
  };
  for (const Case& k : cases) {
    const auto f = stages::id_map_and_terminal_dwa::testing::grammar_fixture(k.qvel, k.singletons);
    const std::vector<ds::VocabEntry> entries = id_entries(random_tokens(k.alphabet, 100, 5));
    const OrderedVocabLookup artifacts{build_ordered_vocab_artifacts(entries), {}};
    for (const auto& [name, value] : settings) {
      SCOPED_TRACE(k.qvel.substr(0, 40) + (k.singletons ? " (epsilon) " : " ") + name);
      ScopedEnv env(name, value);
      check_pm_result(*f.tokenizer, entries,
                   build_possible_match_vocab(*f.tokenizer, entries.size(), artifacts, nullptr, std::nullopt));
    }
  }
}

// With the equivalence on, the build walks one representative per class
// and spreads the result: the artifacts still match the definition for
// every id, long tokens among them (runs of 3,000 and more bytes in which
// every byte completes a terminal, which one walk per suffix would take
// the square of). Naive asked for on a grammar of more than 128 terminals
// runs the fast mode, since the 128-bit walk merges tokens told apart by
// higher ids. The fast classes split the naive ones: tokens completing the
// same terminals may still end their lexemes apart.
TEST(PossibleMatchVocab, EquivalenceInEveryModeKeepsTheDefinition) {
  struct Case {
    std::string qvel;
    bool singletons;
    std::string alphabet;
    const char* naive;
    PmVocabEquivMode mode;
  };
  const std::string list = stages::id_map_and_terminal_dwa::testing::LIST_QVEL;
  const std::vector<Case> cases = {
      {list, false, "[],xyzpqrab09", "0", PmVocabEquivMode::Fast},
      {list, false, "[],xyzpqrab09", "TRUE", PmVocabEquivMode::Naive},
      {list, true, "[],xyzpqrab09", "0", PmVocabEquivMode::NfaExact},
      {keyword_grammar(140), false, "k0123456789", "1", PmVocabEquivMode::Fast},
  };
  ScopedEnv on("QUARVEL_PM_VOCAB_EQUIV", " 1");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.qvel.substr(0, 40) + " naive=" + k.naive);
    ScopedEnv naive("QUARVEL_PM_VOCAB_EQUIV_NAIVE", k.naive);
    const auto f = stages::id_map_and_terminal_dwa::testing::grammar_fixture(k.qvel, k.singletons);
    std::vector<std::string> tokens = random_tokens(k.alphabet, 150, 9);
    for (const std::size_t n : {3000, 3001, 5000}) {
      tokens.push_back(std::string(n, k.alphabet.back()));
      tokens.push_back(std::string(n, k.alphabet[0]) + k.alphabet.substr(0, 3));
    }
    const std::vector<ds::VocabEntry> entries = id_entries(tokens);
    EXPECT_EQ(choose_pm_vocab_equiv_mode(f.tokenizer->dfa(), std::string(k.naive) != "0"), k.mode);
    ::testing::internal::CaptureStderr();
    setenv("QUARVEL_PROFILE_COMPILE", "1", 1);
    const PmVocabResult r = pm_vocab_equiv(*f.tokenizer, entries, std::nullopt);
    unsetenv("QUARVEL_PROFILE_COMPILE");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string(" mode=") + std::string(pm_vocab_equiv_mode_word(k.mode)) + " ms="),
              std::string::npos) << err;
    check_pm_result(*f.tokenizer, entries, r);
    if (k.mode == PmVocabEquivMode::Fast && f.tokenizer->dfa().group_count() <= 128) {
      const OrderedVocabArtifacts artifacts = build_ordered_vocab_artifacts(entries);
      const PmEquivClasses fast = pm_vocab_token_classes(f.tokenizer->dfa(), artifacts, PmVocabEquivMode::Fast);
      const PmEquivClasses naive = pm_vocab_token_classes(f.tokenizer->dfa(), artifacts, PmVocabEquivMode::Naive);
      for (const std::vector<std::uint32_t>& c : fast.members)
        for (std::uint32_t id : c) EXPECT_EQ(naive.token_class[id], naive.token_class[c.front()]) << id;
      EXPECT_LT(fast.members.size(), tokens.size());
      EXPECT_GT(fast.members.size(), naive.members.size());
    }
  }
  // 0 -a-> 1 (group 129), 0 -b-> 2 (group 128): the 128-bit walk cannot tell "a" from "b".
  DFA d = automata::lexer::testing::blank_dfa(3, 130);
  d.states[0].transitions = {{'a', 1}, {'b', 2}};
  d.states[1].finalizers.insert(129);
  d.states[2].finalizers.insert(128);
  const OrderedVocabArtifacts ab = build_ordered_vocab_artifacts(std::vector<ds::VocabEntry>{{0, "a"}, {1, "b"}});
  const PmEquivClasses naive = pm_vocab_token_classes(d, ab, PmVocabEquivMode::Naive);
  EXPECT_EQ(naive.token_class[0], naive.token_class[1]);
  EXPECT_EQ(choose_pm_vocab_equiv_mode(d, true), PmVocabEquivMode::Fast);
  const PmEquivClasses fast = pm_vocab_token_classes(d, ab, PmVocabEquivMode::Fast);
  EXPECT_NE(fast.token_class[0], fast.token_class[1]);
}

// `n` states, state i finalizing terminal i % terminals; `epsilon` adds
// 1 -eps-> 2 (no dispatch).
Tokenizer sized_tokenizer(std::uint32_t n, std::uint32_t terminals, bool epsilon) {
  DFA d = automata::lexer::testing::blank_dfa(n, terminals);
  for (std::uint32_t s = 0; s < n; ++s) d.states[s].finalizers.insert(s % terminals);
  if (epsilon) d.states[1].epsilon_targets = {2};
  return Tokenizer(std::move(d), terminals);
}

TEST(PossibleMatchVocab, StrategyRules) {
  struct Case {
    std::uint32_t states, terminals;
    bool epsilon;
    const char* setting;
    const char* value;
    PmStrategy want;
  };
  const char* none = nullptr;
  const std::vector<Case> cases = {
      {128, 16, false, none, none, PmStrategy::SparseRoot},
      {129, 16, false, none, none, PmStrategy::Interval},
      {128, 17, false, none, none, PmStrategy::Interval},
      {128, 16, false, "QUARVEL_PM_SPARSE_ROOT_COLLECT", "FALSE", PmStrategy::Interval},
      {128, 16, false, "QUARVEL_PM_SPARSE_ROOT_COLLECT", " 0", PmStrategy::SparseRoot},
      {129, 16, false, "QUARVEL_PM_SPARSE_ROOT_MAX_STATES", "+129", PmStrategy::SparseRoot},
      {129, 16, false, "QUARVEL_PM_SPARSE_ROOT_MAX_STATES", "-1", PmStrategy::Interval},
      {128, 17, false, "QUARVEL_PM_SPARSE_ROOT_MAX_TERMINALS", "17", PmStrategy::SparseRoot},
      {12000, 300, true, none, none, PmStrategy::NfaPowerset},
      {12001, 256, true, none, none, PmStrategy::NfaPowerset},
      {12001, 257, true, none, none, PmStrategy::SparseRoot},
      {32769, 2, true, none, none, PmStrategy::SparseRoot},
      {12000, 300, true, "QUARVEL_PM_NFA_POWERSET_COLLECT", " FALSE\t", PmStrategy::SparseRoot},
      {32769, 2, true, "QUARVEL_PM_NFA_POWERSET_COLLECT", "", PmStrategy::NfaPowerset},
      {10, 2, true, "QUARVEL_PM_SPARSE_ROOT_MAX_STATES", "100000", PmStrategy::NfaPowerset},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.states) + " states, " + std::to_string(k.terminals) + " terminals, " +
                 (k.setting ? std::string(k.setting) + "='" + k.value + "'" : std::string("defaults")));
    std::optional<ScopedEnv> env;
    if (k.setting) env.emplace(k.setting, k.value);
    const Tokenizer t = sized_tokenizer(k.states, k.terminals, k.epsilon);
    EXPECT_EQ(choose_pm_strategy(t, pm_root_states(t)), k.want);
  }
}

// 0 -eps-> {1, 2}; 1 -a-> 4 (T), 2 -b-> 5 (U), 3 -a-> 4 and -b-> 5: the
// dispatch row of state 0 equals the table of state 3 and shares its class.
// The same lexer with an epsilon edge out of 5 is no row-scanning lexer.
TEST(PossibleMatchVocab, DispatchStateSharesAnEqualClassAndOtherEpsilonEdgesTakeTheNfaRoute) {
  DFA d = automata::lexer::testing::blank_dfa(6, 2);
  d.states[0].epsilon_targets = {1, 2};
  d.states[1].transitions = {{'a', 4}};
  d.states[2].transitions = {{'b', 5}};
  d.states[3].transitions = {{'a', 4}, {'b', 5}};
  d.states[4].finalizers.insert(0);
  d.states[5].finalizers.insert(1);
  for (std::uint32_t s : {0u, 1u, 3u}) d.states[s].possible_future.insert(0);
  for (std::uint32_t s : {0u, 2u, 3u}) d.states[s].possible_future.insert(1);
  const std::vector<ds::VocabEntry> entries = {{0, "a"}, {1, "b"}, {2, "ab"}};
  const OrderedVocabLookup artifacts{build_ordered_vocab_artifacts(entries), {}};
  const Tokenizer dispatch(d, 2);
  const PmRootStates roots = pm_root_states(dispatch);
  EXPECT_TRUE(roots.structured_dispatch);
  EXPECT_EQ(roots.states, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(choose_pm_strategy(dispatch, roots), PmStrategy::SparseRoot);
  const PmVocabResult r = build_possible_match_vocab(dispatch, entries.size(), artifacts, nullptr, std::nullopt);
  EXPECT_EQ(r.state_partition.class_by_state[0], r.state_partition.class_by_state[3]);
  check_pm_result(dispatch, entries, r);
  d.states[5].epsilon_targets = {4};
  const Tokenizer broken(d, 2);
  EXPECT_EQ(choose_pm_strategy(broken, pm_root_states(broken)), PmStrategy::NfaPowerset);
  check_pm_result(broken, entries, build_possible_match_vocab(broken, entries.size(), artifacts, nullptr, std::nullopt));
}

// Nested tokens up to 3000 bytes make a tree 3000 nodes deep: the walks,
// the equivalence and the PMV keep their frames off the call stack.
TEST(PossibleMatchVocab, DeepTreesOnASmallStack) {
  std::vector<std::string> tokens;
  for (std::size_t n = 1; n <= 3000; n += 1) tokens.push_back(std::string(n, 'a'));
  tokens.push_back("[1");
  const std::vector<ds::VocabEntry> entries = id_entries(tokens);
  // Both lexers leave the sparse-root walk: the interval walk (the epsilon one
  // is a structured dispatch) and its frames too stay off the call stack.
  for (bool epsilon : {true, false}) {
    SCOPED_TRACE(epsilon);
    const auto f = stages::id_map_and_terminal_dwa::testing::grammar_fixture(
        stages::id_map_and_terminal_dwa::testing::LIST_QVEL, epsilon);
    bool done = false;
    ASSERT_TRUE(test_support::run_on_small_stack([&] {
      ScopedEnv on("QUARVEL_PM_VOCAB_EQUIV", "1");
      ScopedEnv interval("QUARVEL_PM_SPARSE_ROOT_COLLECT", "0");
      const PmVocabResult r = pm_vocab_equiv(*f.tokenizer, entries, std::nullopt);
      done = r.token_partition.class_by_state.size() == entries.back().token_id + 1 &&
             r.strategy == PmStrategy::Interval;
    }));
    EXPECT_TRUE(done);
  }
}

TEST(PossibleMatchVocab, OrderedVocabularyRanksAndIds) {
  const std::vector<ds::VocabEntry> entries = {{7, "b"}, {3, "b"}, {9, "ab"}, {1, "a"}, {4, std::string("\x80", 1)},
                                               {5, "\x7f"}, {12, ""}};
  const PmOrderedVocab v = build_pm_ordered_vocab(entries);
  EXPECT_EQ(v.tokens, (std::vector<std::string>{"", "a", "ab", "b", "\x7f", std::string("\x80", 1)}));
  EXPECT_EQ(*v.token_ids, (std::vector<std::vector<std::uint32_t>>{{12}, {1}, {9}, {3, 7}, {5}, {4}}));
  EXPECT_EQ(v.id_end, 13u);
  EXPECT_EQ(build_pm_ordered_vocab({}).id_end, 0u);
}

}  // namespace
}  // namespace quarvel::compiler::constraint_possible_matches
