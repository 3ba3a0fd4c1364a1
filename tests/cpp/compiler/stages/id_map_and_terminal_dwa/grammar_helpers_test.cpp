/*
 * Checks the terminal follow sets, the disallowed-follow map and the terminal colouring against
 * small expected values and independent models. A plain fixpoint over a grammar's rules, and a
 * grammar whose nullable, FIRST and FOLLOW sets are filled by hand, give the follow sets to
 * compare with. Hand-written follow sets then pass through the disallowed map, the removal of a
 * terminal and the dense per-terminal table. The colouring runs on sparse and default rows and on
 * the JSON demo grammar's table, where terminals that act in one row must differ in colour.
 */
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"

#include <gtest/gtest.h>

#include <set>

#include "compiler/glr/table/glr_table.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/disallowed_follows.hpp"
#include "stage_test_support.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using grammar::Rule;
using grammar::Symbol;

// Follows of every symbol by a plain fixpoint over the rules alone (its own
// nullable and FIRST), independent of the analysis' sets. Symbol key:
// terminals t, nonterminals n as T + 1 + n; EOI is T.
TerminalFollowSets naive_follows(const std::vector<Rule>& rules, std::uint32_t t_count, std::uint32_t start) {
  const auto key = [&](const Symbol& s) { return s.is_terminal() ? s.id : t_count + 1 + s.id; };
  std::set<std::uint32_t> nullable;
  std::map<std::uint32_t, std::set<std::uint32_t>> first, follow;
  // Both sets grow together until a full pass adds nothing, since a nullable symbol found late can
  // open FIRST of a rule visited earlier. The walk along a right side goes on only past nullable
  // symbols; an empty right side skips the inner loop and so makes its left side nullable.
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : rules) {
      bool all_null = true;
      for (const Symbol& s : r.rhs) {
        if (s.is_terminal()) {
          changed |= first[t_count + 1 + r.lhs].insert(s.id).second;
          all_null = false;
          break;
        }
        for (std::uint32_t t : first[key(s)]) changed |= first[t_count + 1 + r.lhs].insert(t).second;
        // nullable holds bare nonterminal ids, not keys; terminals have left the loop above, so
        // the two id ranges cannot mix here.
        if (!nullable.count(s.id)) {
          all_null = false;
          break;
        }
      }
      if (all_null) changed |= nullable.insert(r.lhs).second;
    }
  }
  follow[t_count + 1 + start].insert(t_count);
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : rules) {
      for (std::size_t i = 0; i < r.rhs.size(); ++i) {
        // The reference stays good while first[] and follow[] create entries below, because
        // std::map does not move its elements.
        std::set<std::uint32_t>& into = follow[key(r.rhs[i])];
        bool rest_null = true;
        for (std::size_t k = i + 1; k < r.rhs.size() && rest_null; ++k) {
          const Symbol& s = r.rhs[k];
          if (s.is_terminal()) {
            changed |= into.insert(s.id).second;
            rest_null = false;
          } else {
            for (std::uint32_t t : first[key(s)]) changed |= into.insert(t).second;
            rest_null = nullable.count(s.id) > 0;
          }
        }
        if (rest_null) {
          // A right-recursive rule makes `into` the very set read here, so the loop runs over a
          // copy. For a -> X a the last a takes from follow(a) itself.
          for (std::uint32_t t : std::set<std::uint32_t>(follow[t_count + 1 + r.lhs])) changed |= into.insert(t).second;
        }
      }
    }
  }
  TerminalFollowSets out(t_count);
  for (std::uint32_t t = 0; t < t_count; ++t) {
    for (std::uint32_t u : follow[t]) {
      // The end marker T is dropped here, and the std::set order leaves each list ascending, which
      // the comparison of vectors relies on.
      if (u < t_count) out[t].push_back(u);
    }
  }
  return out;
}

TEST(TerminalFollowSets, EqualANaiveFixpointOnQvelGrammars) {
  for (const std::string& text : {std::string(testing::LIST_QVEL), testing::demo_json_qvel()}) {
    const testing::GrammarFixture f = testing::grammar_fixture(text);
    const glr::AnalyzedGrammar& g = *f.analysis;
    const TerminalFollowSets got = compute_terminal_follow_sets(g);
    EXPECT_EQ(got, naive_follows(g.rules, g.num_terminals, g.augmented_start()));
    EXPECT_EQ(compute_terminal_follows(g), got);
  }
}

// Rules a -> X b c and a -> X b Y with nullable and non-nullable b, c.
glr::AnalyzedGrammar chain_grammar(bool b_nullable) {
  // The sets are given by hand and are not what the rules alone would yield: c counts as nullable
  // without an empty rule, and R is in follow(a) though no rule holds it. R in a result thus shows
  // that follow(a) was read.
  glr::AnalyzedGrammar g;
  g.num_terminals = 5;  // X=0 Y=1 P=2 Q=3 R=4; EOI = 5
  g.num_nonterminals = 4;  // a=0 b=1 c=2 start=3
  auto set = [](std::initializer_list<std::uint64_t> members) {
    ds::BitSet s = ds::bitset_new_zeroed(6);
    for (auto m : members) s.insert(m);
    return s;
  };
  g.rules = {{3, {Symbol::nonterminal(0)}},
             {0, {Symbol::terminal(0), Symbol::nonterminal(1), Symbol::nonterminal(2)}},
             {0, {Symbol::terminal(0), Symbol::nonterminal(1), Symbol::terminal(1)}},
             {1, {Symbol::terminal(2)}},
             {2, {Symbol::terminal(3)}}};
  g.first_sets = {set({0}), set({2}), set({3}), set({0})};
  g.follow_sets = {set({4, 5}), set({3, 1, 4, 5}), set({4, 5}), set({5})};
  g.nullable = {2};
  if (b_nullable) g.nullable.insert(1);
  return g;
}

TEST(TerminalFollowSets, NullableChainsReachTheLeftSidesFollowAndDropEndOfInput) {
  // For X the nullable b gives P from b, Q from c, R from follow(a) and Y from the second rule,
  // with end of input 5 dropped. With b not nullable both rules stop at P.
  EXPECT_EQ(compute_terminal_follow_sets(chain_grammar(true))[0], (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(compute_terminal_follow_sets(chain_grammar(false))[0], (std::vector<std::uint32_t>{2}));
  glr::AnalyzedGrammar none;
  none.rules = {{0, {Symbol::terminal(0)}}};
  EXPECT_TRUE(compute_terminal_follow_sets(none).empty());
}

TEST(TerminalFollowSets, DisallowedMapAndIgnoreRemoval) {
  // Each disallowed set is the complement over three terminals: 0 is followed by 1 and 2, which
  // leaves 0, and 2 is followed by 1, which leaves 0 and 2.
  const TerminalFollowSets follows = {{1, 2}, {0, 1, 2}, {1}};
  const DisallowedFollows d = disallowed_follows_from_follow_sets(follows, 3);
  ASSERT_EQ(d.size(), 2u);  // terminal 1 may be followed by all
  EXPECT_EQ(d.at(0).members(), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(d.at(2).members(), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(d.at(2).words.size(), 1u);
  EXPECT_FALSE(follow_allowed(d, 2, 2));
  EXPECT_TRUE(follow_allowed(d, 1, 0));
  EXPECT_TRUE(follow_allowed(d, 2, 70));

  EXPECT_EQ(follow_sets_without_terminal(d, std::nullopt), d);
  EXPECT_EQ(follow_sets_without_terminal(d, 7), d);
  const DisallowedFollows without0 = follow_sets_without_terminal(d, 0);
  ASSERT_EQ(without0.size(), 1u);  // 0's entry removed; 2's set keeps only 2
  EXPECT_EQ(without0.at(2).members(), (std::vector<std::uint64_t>{2}));
  const DisallowedFollows without2 = follow_sets_without_terminal(d, 2);
  ASSERT_EQ(without2.size(), 1u);
  EXPECT_EQ(without2.at(0).members(), (std::vector<std::uint64_t>{0}));

  const std::vector<ds::BitSet> table = l2p::equivalence_analysis::build_disallowed_follows(3, without2);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].members(), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(table[1].is_empty());
  EXPECT_EQ(table[1].len, 3u);
}

glr::ActionRow sparse_row(std::vector<std::uint32_t> terminals) {
  glr::ActionRow row{glr::ActionRow::Sparse{}};
  for (std::uint32_t t : terminals) {
    glr::action_map_insert(std::get<glr::ActionRow::Sparse>(row.kind).map, t, glr::Action{glr::ShiftAction{1}});
  }
  return row;
}

struct ColoringCase {
  std::uint32_t num_terminals;
  std::vector<std::vector<std::uint32_t>> rows;
  std::vector<std::uint32_t> colours;
  std::uint64_t count;
};

TEST(TerminalColoring, TableOfCases) {
  // In the first four-terminal case 2 takes colour 0. Then 0 and 1 tie on two rows: 0 meets 2 and
  // takes 1, 1 meets both and takes 2, and 3 meets nothing and takes 0.
  const std::vector<ColoringCase> cases = {
      {0, {}, {}, 0},
      {1, {{0}}, {0}, 1},
      {3, {}, {0, 0, 0}, 1},
      {3, {{0}, {1}, {2}}, {0, 0, 0}, 1},
      {2, {{0, 1}}, {0, 1}, 2},
      // 2 is in the most rows and is coloured first; 3 is in no row.
      {4, {{0, 2}, {1, 2}, {2}, {0, 1}}, {1, 2, 0, 0}, 3},
      // Identical rows still count: 1 is in two rows, 0 in one.
      {2, {{0, 1}, {1}, {0, 1}}, {1, 0}, 2},
      // Ids at or above the count are ignored; 0xFFFFFFFF is end of input.
      {2, {{0, 5, 0xFFFFFFFFu}, {1}}, {0, 0}, 1},
  };
  for (const ColoringCase& c : cases) {
    glr::GLRTable table;
    table.num_terminals = c.num_terminals;
    for (const auto& r : c.rows) table.action_rows.push_back(sparse_row(r));
    const TerminalColoring got = compute_terminal_coloring(table);
    EXPECT_EQ(got.colours, c.colours) << c.num_terminals << " terminals, " << c.rows.size() << " rows";
    EXPECT_EQ(got.colour_count, c.count);
  }
}

TEST(TerminalColoring, DefaultRowsAndTheJsonTableKeepActingTerminalsApart) {
  glr::GLRTable table;
  table.num_terminals = 3;
  // The row shifts on each terminal below 3 except 1, whose exception carries no action. So 0 and
  // 2 act together and must differ, while 1 can share colour 0 with terminal 0.
  glr::ActionRow::Default def{glr::Action{glr::ShiftAction{1}}, {}, 3};
  glr::exception_map_insert(def.exceptions, 1, std::nullopt);
  table.action_rows.push_back(glr::ActionRow{def});
  EXPECT_EQ(compute_terminal_coloring(table).colours, (std::vector<std::uint32_t>{0, 0, 1}));

  const testing::GrammarFixture f = testing::grammar_fixture(testing::demo_json_qvel());
  const glr::GLRTable json = glr::glr_table(*f.analysis, 2);
  const TerminalColoring c = compute_terminal_coloring(json);
  for (const glr::ActionRow& row : json.action_rows) {
    std::vector<std::uint32_t> acting;
    glr::for_each_row_action(row, [&](std::uint32_t t, const glr::Action&) {
      // Ids from num_terminals up, such as end of input, have no entry in colours and must not
      // index it.
      if (t < json.num_terminals) acting.push_back(t);
    });
    for (std::uint32_t a : acting) {
      for (std::uint32_t b : acting) {
        if (a != b) EXPECT_NE(c.colours[a], c.colours[b]);
      }
    }
  }
  EXPECT_EQ(identity_terminal_coloring(3).colours, (std::vector<std::uint32_t>{0, 1, 2}));
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
