// The possible-match trie walk and the sparse-root collection against the
// definition: token t matches terminal T from state s when some prefix of t
// (the empty one only for the empty token), scanned from the closure of s,
// reaches a state that finalizes T. Checked by a brute-force scan of every
// (state, token) pair, on DFA lexers, epsilon lexers, more than 128
// terminals and the JSON grammar with cl100k_base.
#include "compiler/possible_matches/vocab_trie_walk.hpp"

#include "pm_test_support.hpp"

#include <gtest/gtest.h>

#include <map>

#include "../../automata/lexer/lexer_test_support.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"

namespace quarvel::compiler::possible_matches {
namespace {

using automata::lexer::StateSet;
using namespace testing;
using Expected = std::map<std::uint32_t, ds::RangeSet>;

Expected expected_from_table(const PmClassTable& table) {
  Expected out;
  for (const PmClassEntry& e : table) {
    for (std::uint32_t g : e.terminals) {
      for (const auto& [lo, hi] : e.intervals) out[g].insert_range(lo, hi);
    }
  }
  return out;
}

// Every `stride`-th rank of every state against the brute-force scan; the
// walk with a dense table and with row scanning off agrees with the
// collection's tables.
void check_against_definition(const DFA& dfa, const RankedVocab& v, std::size_t stride) {
  std::vector<std::uint32_t> roots(dfa.state_count());
  for (std::uint32_t s = 0; s < roots.size(); ++s) roots[s] = s;
  const PmCollection c = collect_sparse_root_possible_matches(dfa, v.tree.root, roots);
  ASSERT_EQ(c.class_count, c.classes.size());
  const std::vector<std::uint32_t> dense = stages::id_map_and_terminal_dwa::l1::build_dense_transition_table(dfa);
  DfaTrieScanner with_table = new_dfa_trie_scanner(dfa, dense);
  DfaTrieScanner generic = new_dfa_trie_scanner(dfa);
  generic.dfa_mode = false;
  // Drops every walk after use: each one starts from an empty memo, and the
  // walks memoised before a mark survive a forget.
  DfaTrieScanner forgetful = new_dfa_trie_scanner(dfa, dense);
  const std::size_t root_mark = walk_memo_mark(forgetful);
  const auto kept = walk_vocab_trie_possible_matches(forgetful, v.tree.root, {0});
  const std::size_t kept_nodes = forgetful.walk_memo.size();
  for (std::uint32_t s = 0; s < dfa.state_count(); ++s) {
    ASSERT_LT(c.state_to_class[s], c.class_count);
    const Expected got = expected_from_table(*c.classes[c.state_to_class[s]]);
    for (std::size_t r = 0; r < v.tokens.size(); r += stride) {
      std::set<std::uint32_t> walked;
      for (const auto& [g, set] : got) {
        if (set.contains(static_cast<std::uint32_t>(r))) walked.insert(g);
      }
      ASSERT_EQ(walked, brute_matches(dfa, s, v.tokens[r])) << "state " << s << " token '" << v.tokens[r] << "'";
    }
    const StateSet closure = automata::lexer::epsilon_closure(dfa, {&s, 1});
    for (DfaTrieScanner* scanner : {&with_table, &generic, &forgetful}) {
      const auto m = walk_vocab_trie_possible_matches(*scanner, v.tree.root, {closure.begin(), closure.end()});
      EXPECT_EQ(Expected(m->begin(), m->end()), got) << "state " << s;
    }
    forget_walks_since(forgetful, root_mark + 1);
    EXPECT_EQ(walk_memo_mark(forgetful), root_mark + 1);
    EXPECT_GE(forgetful.walk_memo.size(), 1u);
    EXPECT_LE(forgetful.walk_memo.size(), kept_nodes);
  }
  EXPECT_EQ(*walk_vocab_trie_possible_matches(forgetful, v.tree.root, {0}), *kept);
  forget_walks_since(forgetful, root_mark);
  EXPECT_TRUE(forgetful.walk_memo.empty());
}

TEST(PossibleMatchTrieWalk, MatchesTheDefinitionOnSmallGrammars) {
  struct Case {
    std::string qvel;
    bool singletons;
    std::string alphabet;
  };
  const std::vector<Case> cases = {
      {stages::id_map_and_terminal_dwa::testing::LIST_QVEL, false, "[],xyzpqrab09"},
      {stages::id_map_and_terminal_dwa::testing::LIST_QVEL, true, "[],xyzpqrab09"},
      {keyword_grammar(140), false, "k0123456789"},
      {keyword_grammar(140), true, "k013"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.qvel.substr(0, 60) + (k.singletons ? " (epsilon lexer)" : ""));
    const auto f = stages::id_map_and_terminal_dwa::testing::grammar_fixture(k.qvel, k.singletons);
    const DFA& dfa = f.tokenizer->dfa();
    if (k.singletons) EXPECT_TRUE(dfa.has_epsilon_targets());
    check_against_definition(dfa, ranked_vocab(random_tokens(k.alphabet, 400, 7)), 1);
  }
}

TEST(PossibleMatchTrieWalk, MatchesTheDefinitionOnJsonWithCl100k) {
  std::vector<std::string> tokens = cl100k_tokens();
  if (tokens.empty()) GTEST_SKIP() << "cl100k_base not found";
  tokens.push_back("");
  const auto f = stages::id_map_and_terminal_dwa::testing::grammar_fixture(
      stages::id_map_and_terminal_dwa::testing::demo_json_qvel());
  check_against_definition(f.tokenizer->dfa(), ranked_vocab(std::move(tokens)), 211);
}

// 0 -eps-> {1, 2}; 1 -a-> 3 -eps-> 4 (finalizes T); 2 -b-> 5 (finalizes U).
// State 0 fans out, but 3 has an epsilon edge of its own: a row step from
// 1 alone would stop at 3 and miss T.
TEST(PossibleMatchTrieWalk, EpsilonEdgesBeyondTheDispatchTurnRowScanningOff) {
  DFA d = automata::lexer::testing::blank_dfa(6, 2);
  d.states[0].epsilon_targets = {1, 2};
  d.states[1].transitions = {{'a', 3}};
  d.states[2].transitions = {{'b', 5}};
  d.states[3].epsilon_targets = {4};
  d.states[4].finalizers.insert(0);
  d.states[5].finalizers.insert(1);
  for (std::uint32_t s : {0u, 1u, 3u}) d.states[s].possible_future.insert(0);
  for (std::uint32_t s : {0u, 2u}) d.states[s].possible_future.insert(1);
  EXPECT_TRUE(lexer_has_start_fan_out(d));
  EXPECT_FALSE(lexer_allows_dfa_scan(d));
  const RankedVocab v = ranked_vocab({"a", "ab", "b"});
  const std::vector<std::uint32_t> roots{1, 2, 7};
  const PmCollection c = collect_sparse_root_possible_matches(d, v.tree.root, roots);
  ASSERT_NE(c.state_to_class[1], PM_NO_CLASS);
  const PmClassTable want1{{{0}, {{0, 1}}}};
  EXPECT_EQ(*c.classes[c.state_to_class[1]], want1);
  const PmClassTable want2{{{1}, {{2, 2}}}};
  EXPECT_EQ(*c.classes[c.state_to_class[2]], want2);
  // State 7 is walked (an empty table, the third class) but has no slot.
  EXPECT_EQ(c.class_count, 3u);
  EXPECT_EQ(c.state_to_class.size(), 6u);
  EXPECT_EQ(c.state_to_class[0], PM_NO_CLASS);
}

TEST(PossibleMatchTrieWalk, EqualTablesShareAClassAndReinterningReportsTheOldId) {
  const auto f = stages::id_map_and_terminal_dwa::testing::grammar_fixture(
      stages::id_map_and_terminal_dwa::testing::LIST_QVEL);
  const DFA& dfa = f.tokenizer->dfa();
  const RankedVocab v = ranked_vocab({"[", "[1", "x", "ab"});
  const std::vector<std::uint32_t> roots{0, 0, 0};
  const PmCollection c = collect_sparse_root_possible_matches(dfa, v.tree.root, roots);
  EXPECT_EQ(c.class_count, 1u);
  EXPECT_EQ(c.state_to_class[0], 0u);
  PmClassTableMap map;
  EXPECT_EQ(intern_pm_class_table(map, *c.classes[0], 4), std::nullopt);
  EXPECT_EQ(intern_pm_class_table(map, *c.classes[0], 9), std::optional<std::uint32_t>(4));
  EXPECT_EQ(map.at(*c.classes[0]), 9u);
}

}  // namespace
}  // namespace quarvel::compiler::possible_matches
