// The possible-match trie walk and the sparse-root collection against the
// definition: token t matches terminal T from state s when some prefix of t
// (the empty one only for the empty token), scanned from the closure of s,
// reaches a state that finalizes T. Checked by a brute-force scan of every
// (state, token) pair, on DFA lexers, epsilon lexers, more than 128
// terminals and the JSON grammar with cl100k_base.
#include "compiler/possible_matches/vocab_trie_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "../../automata/lexer/lexer_test_support.hpp"
#include "../stages/id_map_and_terminal_dwa/stage_test_support.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"

namespace quarvel::compiler::possible_matches {
namespace {

using automata::lexer::StateSet;
using Expected = std::map<std::uint32_t, ds::RangeSet>;

struct RankedVocab {
  std::vector<std::string> tokens;  // rank order: ascending distinct byte strings
  ds::VocabPrefixTree tree;
};

RankedVocab ranked_vocab(std::vector<std::string> tokens) {
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  std::vector<ds::VocabPrefixEntry> entries;
  for (std::size_t r = 0; r < tokens.size(); ++r) entries.push_back({r, tokens[r]});
  RankedVocab v;
  v.tree = ds::build_vocab_prefix_tree(entries);
  v.tokens = std::move(tokens);
  return v;
}

// Random strings over `alphabet` plus the empty token and a few long runs.
std::vector<std::string> random_tokens(const std::string& alphabet, std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out{""};
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    const std::size_t len = 1 + rng() % 7;
    for (std::size_t k = 0; k < len; ++k) t.push_back(alphabet[rng() % alphabet.size()]);
    out.push_back(t);
  }
  out.push_back(std::string(40, alphabet[0]));
  return out;
}

void add_finalizers(const DFA& dfa, const StateSet& states, std::set<std::uint32_t>& out) {
  for (std::uint32_t s : states) dfa.states[s].finalizers.for_each([&](std::uint64_t g) { out.insert(g); });
}

std::set<std::uint32_t> brute_matches(const DFA& dfa, std::uint32_t s, const std::string& token) {
  StateSet cur = automata::lexer::epsilon_closure(dfa, {&s, 1});
  std::set<std::uint32_t> out;
  if (token.empty()) add_finalizers(dfa, cur, out);
  for (char c : token) {
    cur = automata::lexer::step_states(dfa, cur, static_cast<std::uint8_t>(c));
    if (cur.empty()) break;
    add_finalizers(dfa, cur, out);
  }
  return out;
}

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
    for (DfaTrieScanner* scanner : {&with_table, &generic}) {
      const auto m = walk_vocab_trie_possible_matches(*scanner, v.tree.root, {closure.begin(), closure.end()});
      EXPECT_EQ(Expected(m->begin(), m->end()), got) << "state " << s;
    }
  }
}

std::string keyword_grammar(std::size_t count) {
  std::string alts;
  for (std::size_t i = 0; i < count; ++i) alts += (i ? " | \"k" : "\"k") + std::to_string(i) + "\"";
  return "start s;\nnt s ::= (" + alts + " | NUM)+;\nt NUM ::= /[0-9]+/;\n";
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

std::vector<std::string> cl100k_tokens() {
  std::vector<std::string> out;
  for (auto& [id, bytes] : stages::id_map_and_terminal_dwa::testing::load_cl100k_pairs()) out.push_back(std::move(bytes));
  return out;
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
