/*
 * Pins how terminals and literals get the group names kept in a grammar's terminal_groups and
 * literal_groups. A grammar comes either from text through parse_qvel or from a SchemaLowerer
 * closed by finish_json_grammar. Old groups must be in place before assign_json_lexer_families
 * runs, since it reads them to choose the new ones, and the resulting map is compared with an
 * expected one. The process environment is shared state here: one variable decides whether pattern
 * terminals get groups of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "grammar/qvel_parser.hpp"
#include "import/json_schema/lower.hpp"
#include "import/json_schema/mod.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

using Groups = std::map<std::string, std::string>;

// Holds the environment variable for one scope. A null value leaves it untouched on entry, yet the
// destructor removes it in either case, also when an exception unwinds the scope, so no setting
// leaks into a later test.
class SingletonsSetting {
 public:
  explicit SingletonsSetting(const char* value) {
    if (value) setenv("QUARVEL_JSON_PATTERN_SINGLETONS", value, 1);
  }
  ~SingletonsSetting() { unsetenv("QUARVEL_JSON_PATTERN_SINGLETONS"); }
};

// Reassignment of `qvel` whose terminals carry `old` groups.
Groups reassigned(const std::string& qvel, Groups old, const char* singletons = nullptr) {
  // Must stay alive until the assignment below has run, because that call is made under this
  // setting.
  SingletonsSetting setting(singletons);
  grammar::NamedGrammar grammar = grammar::parse_qvel("start s; " + qvel);
  grammar.terminal_groups = std::move(old);
  // A stale catch-all is planted so that the check after the call shows it was cleared, not merely
  // unset from the start.
  grammar.catch_all_group = "x";
  assign_json_lexer_families(grammar);
  EXPECT_EQ(grammar.catch_all_group, std::nullopt);
  return grammar.terminal_groups;
}

const char* TERMINALS = "t A ::= /[a-z]+/; t B ::= /[a-z]+/; t C ::= /[0-9]/; t D ::= \"d\"; internal t I ::= \"i\"; "
                        "nt s ::= A B C D;";

TEST(LoweringFamiliesTest, Reassignment) {
  struct Case {
    Groups old;
    const char* singletons;
    Groups expected;
  };
  // With the setting absent or 1, members of json_patterns get a group named after a terminal,
  // shared by equal expressions: A and B both become json_pattern_A. Numbered families keep their
  // numbers when it is absent, and OFF collapses them into json_patterns. Blanks and letter case
  // in the setting do not matter. A terminal without an old group starts as json_other.
  const Case cases[] = {
      // Equal expressions share the larger class.
      {{{"A", "json_literals"}, {"B", "json_patterns"}, {"C", "json_literals"}},
       nullptr,
       {{"A", "json_pattern_A"}, {"B", "json_pattern_A"}, {"C", "json_literals"}, {"D", "json_other"}}},
      {{{"A", "json_other"}, {"B", "json_pattern_B"}}, "1",
       {{"A", "json_pattern_A"}, {"B", "json_pattern_A"}, {"C", "json_other"}, {"D", "json_other"}}},
      {{{"A", "json_pattern_family_9"}, {"B", "json_pattern_family_10"}, {"C", "json_pattern_C"}}, " OFF ",
       {{"A", "json_patterns"}, {"B", "json_patterns"}, {"C", "json_patterns"}, {"D", "json_other"}}},
      // The bytewise smaller family name wins.
      {{{"A", "json_pattern_family_9"}, {"B", "json_pattern_family_10"}}, nullptr,
       {{"A", "json_pattern_family_10"}, {"B", "json_pattern_family_10"}, {"C", "json_other"}, {"D", "json_other"}}},
      {{}, nullptr, {{"A", "json_other"}, {"B", "json_other"}, {"C", "json_other"}, {"D", "json_other"}}},
      // Too short to be a pattern group name.
      {{{"C", "json_pattern_"}}, nullptr,
       {{"A", "json_other"}, {"B", "json_other"}, {"C", "json_pattern_C"}, {"D", "json_other"}}},
      // Groups of an internal terminal and of a name without a rule are dropped.
      {{{"I", "json_literals"}, {"A", "json_literals"}, {"Z", "json_patterns"}}, nullptr,
       {{"A", "json_literals"}, {"B", "json_literals"}, {"C", "json_other"}, {"D", "json_other"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(reassigned(TERMINALS, c.old, c.singletons), c.expected);
}

TEST(LoweringFamiliesTest, MalformedSingletonsSettingStops) {
  try {
    // The exception leaves through reassigned, whose guard still clears the variable. The message
    // quotes the value trimmed and in lower case.
    reassigned(TERMINALS, {}, " Maybe ");
    ADD_FAILURE() << "no stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(),
              "invalid QUARVEL_JSON_PATTERN_SINGLETONS=maybe; expected one of 1/0, true/false, yes/no, or on/off");
  }
}

TEST(LoweringFamiliesTest, LiteralGroups) {
  grammar::NamedGrammar grammar =
      grammar::parse_qvel("start s; t T ::= \"inside\"; nt s ::= \"a\" (\"b\")* T | (\"c\" - \"d\") s;");
  // An entry for a literal that the rules do not contain must survive the call.
  grammar.literal_groups["old"] = "json_other";
  lower_exact_subtractions(grammar);
  // The literals a and b get entries, b through a group and a star. The text inside sits in a
  // terminal body and c and d are operands of a subtraction, so none of these three is entered.
  EXPECT_EQ(grammar.literal_groups,
            (Groups{{"a", "json_literals"}, {"b", "json_literals"}, {"old", "json_other"}}));
  EXPECT_EQ(grammar.terminal_groups, (Groups{{"T", "json_other"}}));
}

TEST(LoweringFamiliesTest, FirstAssignmentNumbersFamiliesByKey) {
  // Twelve keys differing in min_length; keys 2 and 10 share an expression.
  SchemaLowerer lowerer;
  for (int i = 0; i < 12; ++i) {
    // P2 and P10 both become x2, so families 2 and 10 meet. As a string json_pattern_family_10
    // sorts before json_pattern_family_2, and both terminals take it.
    std::string text = (i == 10) ? "/x2/" : "/x" + std::to_string(i) + "/";
    PatternPartitionKey key{static_cast<std::uint64_t>(i), std::nullopt, std::nullopt, std::nullopt};
    add_pattern_terminal(lowerer, "P" + std::to_string(i), grammar::regex_expr(text.substr(1, text.size() - 2)), key);
  }
  add_terminal(lowerer, "O", grammar::regex_expr("x3"));
  add_terminal(lowerer, "Q", grammar::regex_expr("q"));
  // The root refers to P0, O and Q alone, yet the checks below find groups for unreferenced P
  // terminals too.
  grammar::NamedGrammar grammar =
      finish_json_grammar(std::move(lowerer), "root", grammar::seq_expr({ref_expr("P0"), ref_expr("O"), ref_expr("Q")}));
  EXPECT_EQ(grammar.terminal_groups.at("P1"), "json_pattern_family_1");
  EXPECT_EQ(grammar.terminal_groups.at("P2"), "json_pattern_family_10");
  EXPECT_EQ(grammar.terminal_groups.at("P10"), "json_pattern_family_10");
  EXPECT_EQ(grammar.terminal_groups.at("P11"), "json_pattern_family_11");
  // An unlisted mode is 0, raised by an equal pattern expression.
  EXPECT_EQ(grammar.terminal_groups.at("O"), "json_pattern_family_3");
  EXPECT_EQ(grammar.terminal_groups.at("Q"), "json_other");
  // Keeps the size minus 2 below from wrapping around.
  ASSERT_GE(grammar.rules.size(), 2u);
  EXPECT_EQ(grammar.rules.back().name, "start");
  EXPECT_EQ(grammar.rules[grammar.rules.size() - 2].name, "root");
}

// The import hands the numbering of its resolved expressions to the reassignment; a grammar
// whose terminal rules changed since must be resolved afresh.
TEST(LoweringFamiliesTest, ReassignmentTakesTheImportsExpressionsOnlyForUnchangedTerminals) {
  auto imported = [] {
    SchemaLowerer lowerer;
    // Both terminals are added inside the pattern mode, which is what gives them json_pattern_
    // groups later instead of json_other.
    with_terminal_mode(lowerer, TERMINAL_MODE_PATTERN, [&] {
      add_terminal(lowerer, "A", grammar::regex_expr("x"));
      add_terminal(lowerer, "B", grammar::regex_expr("y"));
    });
    return finish_json_grammar(std::move(lowerer), "root", grammar::seq_expr({ref_expr("A"), ref_expr("B")}));
  };
  const Groups unchanged = {{"A", "json_pattern_A"}, {"B", "json_pattern_B"}};
  const Groups b_like_a = {{"A", "json_pattern_A"}, {"B", "json_pattern_A"}};

  grammar::NamedGrammar handed_on = imported();
  // Copied before the first assignment, so both grammars enter it with the same groups and must
  // leave it with the same result.
  grammar::NamedGrammar afresh = handed_on;
  assign_json_lexer_families(handed_on);
  assign_json_lexer_families(afresh);
  EXPECT_EQ(handed_on.terminal_groups, unchanged);
  EXPECT_EQ(afresh.terminal_groups, unchanged);

  // A changed body or name must not meet the import's expressions: a body
  // equal to A's shares A's group, a renamed terminal has no old group.
  struct Change {
    void (*apply)(grammar::NamedRule&);
    Groups expected;
  };
  const Change changes[] = {
      {[](grammar::NamedRule& b) { b.body = grammar::regex_expr("x"); }, b_like_a},
      {[](grammar::NamedRule& b) { b.name = "C"; }, {{"A", "json_pattern_A"}, {"C", "json_other"}}},
  };
  for (const auto& change : changes) {
    // A fresh import per change keeps one edit from showing up in the next round.
    grammar::NamedGrammar changed = imported();
    auto b = std::find_if(changed.rules.begin(), changed.rules.end(), [](const auto& r) { return r.name == "B"; });
    // Stops the test before an end iterator could be dereferenced.
    ASSERT_NE(b, changed.rules.end());
    change.apply(*b);
    assign_json_lexer_families(changed);
    EXPECT_EQ(changed.terminal_groups, change.expected);
  }
}

}  // namespace
}  // namespace quarvel::import::json_schema
