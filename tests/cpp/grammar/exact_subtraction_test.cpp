/*
 * Checks the rewriting of subtractions whose left side is a nonterminal, where whole alternatives
 * are removed from that rule. Alternatives are grouped into generated part rules according to
 * which subtractions remove them, and each distinct result is a choice of the parts it keeps. Most
 * tests parse a short grammar, lower it in place and compare the printed rules or single bodies.
 * Others cover refused input, generated names and the text values that switch the feature on.
 */
#include "grammar/exact_subtraction.hpp"

#include <gtest/gtest.h>

#include "grammar/format_expr.hpp"
#include "grammar/qvel_parser.hpp"
#include "grammar/qvel_printer.hpp"

namespace quarvel::grammar {
namespace {

NamedGrammar lowered(const std::string& rules) {
  NamedGrammar grammar = parse_qvel("start s; " + rules);
  lower_exact_subtraction_rules(grammar);
  return grammar;
}

// Drops the printed header, which ends at the first blank line, so that the expected text holds
// rules only.
std::string lowered_text(const std::string& rules) {
  std::string printed = print_named_grammar_qvel(lowered(rules));
  return printed.substr(printed.find("\n\n") + 2);
}

// The trailing space lets further rules be appended directly. N is then rule 0, and the rules
// written after it start at index 1.
const char* const N_RULE = "nt N ::= \"a\" | \"b\" | \"c\" | \"d\"; ";

// x removes \"b\" and y removes \"b\" and \"c\". Neither removes \"a\" or \"d\", so they share the
// first part; both remove \"b\", and only y removes \"c\". x therefore keeps the first and third
// parts, and y keeps the first alone.
TEST(ExactSubtractionTest, PartsAndResultsOfTheWorkedExample) {
  EXPECT_EQ(lowered_text(std::string(N_RULE) + "nt x ::= N - \"b\"; nt y ::= N - (\"b\" | \"c\");"),
            "nt N ::= \"a\" | \"b\" | \"c\" | \"d\";\n"
            "nt x ::= __exact_sub_N_result;\n"
            "nt y ::= __exact_sub_N_result_1;\n"
            "nt __exact_sub_N_part ::= \"a\" | \"d\";\n"
            "nt __exact_sub_N_part_1 ::= \"b\";\n"
            "nt __exact_sub_N_part_2 ::= \"c\";\n"
            "nt __exact_sub_N_result ::= __exact_sub_N_part | __exact_sub_N_part_2;\n"
            "nt __exact_sub_N_result_1 ::= __exact_sub_N_part;\n");
  NamedGrammar grammar = lowered(std::string(N_RULE) + "nt x ::= N - \"b\";");
  // Rules 0 and 1 are the written N and x; everything from index 2 on is generated and must be an
  // internal parser rule.
  for (std::size_t i = 2; i < grammar.rules.size(); ++i) {
    EXPECT_FALSE(grammar.rules[i].terminal);
    EXPECT_TRUE(grammar.rules[i].internal);
  }
}

// z removes nothing, as \"e\" is no alternative of N, so it needs all three parts and gets them
// through a tree of two-way choices. Each tree rule is emitted before the rule that uses it. x and
// y keep their parts directly, because the inner tree node contains \"b\", which both remove.
TEST(ExactSubtractionTest, UnionTreeIsSharedAndBuiltChildrenFirst) {
  EXPECT_EQ(lowered_text(std::string(N_RULE) +
                         "nt x ::= N - \"b\"; nt y ::= N - (\"b\" | \"c\"); nt z ::= N - \"e\";"),
            "nt N ::= \"a\" | \"b\" | \"c\" | \"d\";\n"
            "nt x ::= __exact_sub_N_result;\n"
            "nt y ::= __exact_sub_N_result_1;\n"
            "nt z ::= __exact_sub_N_result_2;\n"
            "nt __exact_sub_N_part ::= \"a\" | \"d\";\n"
            "nt __exact_sub_N_part_1 ::= \"b\";\n"
            "nt __exact_sub_N_part_2 ::= \"c\";\n"
            "nt __exact_sub_N_result ::= __exact_sub_N_part | __exact_sub_N_part_2;\n"
            "nt __exact_sub_N_result_1 ::= __exact_sub_N_part;\n"
            "nt __exact_sub_N_tree ::= __exact_sub_N_part_1 | __exact_sub_N_part_2;\n"
            "nt __exact_sub_N_tree_1 ::= __exact_sub_N_part | __exact_sub_N_tree;\n"
            "nt __exact_sub_N_result_2 ::= __exact_sub_N_tree_1;\n");
}

TEST(ExactSubtractionTest, MatchingRules) {
  struct Case { const char* rules; const char* expected_x; };
  const Case cases[] = {
      // Every alternative removed: the result matches nothing.
      {"nt N ::= \"a\" | \"b\"; nt x ::= N - \"a\" - \"b\";", "__exact_sub_N_result"},
      // A subtrahend rule counts each of its alternatives; inlining makes A equal "a".
      {"nt N ::= A | \"b\" | \"c\"; nt A ::= \"a\"; nt M ::= \"a\" | \"c\"; nt x ::= N - M;", "__exact_sub_N_result"},
      // A recursive reference inside an alternative compares as a reference.
      {"nt N ::= \"(\" N \")\" | \"x\"; nt x ::= N - (\"(\" N \")\");", "__exact_sub_N_result"},
      // Left operands that are not non-terminal references are left alone.
      {"t T ::= \"a\" | \"b\"; nt x ::= T - \"a\";", "T - \"a\""},
      {"nt x ::= \"a\" - \"a\";", "\"a\" - \"a\""},
      {"nt x ::= (p | q) - p; nt p ::= \"p\"; nt q ::= \"q\";", "(p | q) - p"},
  };
  for (const auto& c : cases) {
    NamedGrammar grammar = lowered(c.rules);
    const NamedRule* x = nullptr;
    for (const auto& rule : grammar.rules) {
      if (rule.name == "x") x = &rule;
    }
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(format_grammar_expr(x->body), c.expected_x) << c.rules;
  }
  NamedGrammar all_removed = lowered("nt N ::= \"a\" | \"b\"; nt x ::= N - \"a\" - \"b\";");
  // The result rule is generated last, so back() finds it, and with no part left its body is a
  // choice without alternatives.
  EXPECT_EQ(all_removed.rules.back().body, choice_expr({}));
  NamedGrammar by_rule = lowered("nt N ::= A | \"b\" | \"c\"; nt A ::= \"a\"; nt M ::= \"a\" | \"c\"; nt x ::= N - M;");
  // Parts hold the alternatives as written, grouped by the variants removing them.
  EXPECT_EQ(by_rule.rules[4].body, choice_expr({ref_expr("A"), literal_expr("c")}));
  EXPECT_EQ(by_rule.rules.back().body, ref_expr("__exact_sub_N_part_1"));
}

TEST(ExactSubtractionTest, EqualRemovedListsShareOneResult) {
  // \"e\" matches no alternative of N, so y removes only \"b\", just as x does, and the two share
  // one result rule. The parentheses around N make no difference.
  NamedGrammar grammar = lowered(std::string(N_RULE) + "nt x ::= N - \"b\"; nt y ::= (N) - (\"b\" | \"e\");");
  EXPECT_EQ(grammar.rules[1].body, ref_expr("__exact_sub_N_result"));
  EXPECT_EQ(grammar.rules[2].body, ref_expr("__exact_sub_N_result"));
}

TEST(ExactSubtractionTest, ErrorsLeaveTheGrammarUnchanged) {
  // The subtraction in x is valid and comes before the failing one in y, so the comparison at the
  // end also shows that no partial rewriting of x or generated rule is left behind.
  NamedGrammar grammar = parse_qvel(std::string("start s; ") + N_RULE + "nt x ::= N - \"b\"; nt y ::= N - M;");
  NamedGrammar before = grammar;
  try {
    lower_exact_subtraction_rules(grammar);
    FAIL() << "expected an error";
  } catch (const ConstraintError& error) {
    EXPECT_EQ(error.display(), "Grammar parse error: unknown rule referenced in exact alternative subtraction: M");
  }
  EXPECT_EQ(grammar, before);

  // A non-terminal known only by its flag has no body to subtract from.
  ExactSubtractionContext context;
  context.terminal_flags["N"] = false;
  try {
    subtract_exact_alternatives(context, subtract_expr(ref_expr("N"), literal_expr("a")));
    FAIL() << "expected an error";
  } catch (const ConstraintError& error) {
    EXPECT_EQ(error.message(), "unknown nonterminal referenced in exact alternative subtraction: N");
  }
}

TEST(ExactSubtractionTest, GeneratedNamesUseTheSanitizedLhs) {
  EXPECT_EQ(sanitize_rule_name("a-b.c"), "a_b_c");
  // The input has four bytes but gives three underscores: the two-byte character is replaced as
  // one.
  EXPECT_EQ(sanitize_rule_name("-\xC3\xA9."), "___");
  NamedGrammar grammar;
  grammar.start = "s";
  grammar.rules = {NamedRule{"", choice_expr({literal_expr("a"), literal_expr("b")}), false, false},
                   NamedRule{"s", subtract_expr(ref_expr(""), literal_expr("a")), false, false},
                   NamedRule{"__exact_sub_rule_part", literal_expr("taken"), true, false}};
  lower_exact_subtraction_rules(grammar);
  ASSERT_EQ(grammar.rules.size(), 6u);
  // The written rule at index 2 already holds the unnumbered part name, so the two parts take the
  // suffixes _1 and _2. The result name is free and stays without a suffix.
  EXPECT_EQ(grammar.rules[3].name, "__exact_sub_rule_part_1");
  EXPECT_EQ(grammar.rules[4].name, "__exact_sub_rule_part_2");
  EXPECT_EQ(grammar.rules[5].name, "__exact_sub_rule_result");
  EXPECT_EQ(grammar.rules[1].body, ref_expr("__exact_sub_rule_result"));
}

TEST(ExactSubtractionTest, SwitchValues) {
  // Letter case and surrounding spaces do not matter for the words that mean off. A missing value
  // is off as well, while text that is not one of the off words, such as \"anything\", turns the
  // switch on.
  for (const char* off : {"", "0", "off", "  FALSE ", "No", "\xFF"}) EXPECT_FALSE(exact_subtraction_switch_on(off)) << off;
  EXPECT_FALSE(exact_subtraction_switch_on(std::nullopt));
  for (const char* on : {"1", "yes", "on", "anything"}) EXPECT_TRUE(exact_subtraction_switch_on(on)) << on;
}

}  // namespace
}  // namespace quarvel::grammar
