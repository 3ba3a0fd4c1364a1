/*
 * Exercises the state that lowering shares across rules: the name counter, the set of used names,
 * the current terminal mode and the growing rule list. The tests add rules and terminals directly
 * and then inspect that state. They also check that adding a rule with an automaton body moves
 * regexes out of its symbols into terminals of their own.
 */
#include <gtest/gtest.h>

#include "grammar/expr_nfa.hpp"
#include "grammar/format_expr.hpp"
#include "import/json_schema/lowerer.hpp"
#include "import/json_schema/object/expr_builders.hpp"

namespace quarvel::import::json_schema {
namespace {

TEST(LoweringContextTest, FreshNamesShareOneCounterAndSkipTakenNames) {
  SchemaLowerer lowerer;
  EXPECT_EQ(fresh_name(lowerer, "x"), "x_0");
  EXPECT_EQ(fresh_name(lowerer, "x"), "x_1");
  SchemaLowerer taken;
  add_rule(taken, "x_0", ref_expr("a"));
  // x_0 is taken, so the counter moves from 0 to 1 and ends at 2. The next base name continues
  // from there and gets y_2, although y_0 is free.
  EXPECT_EQ(fresh_name(taken, "x"), "x_1");
  EXPECT_EQ(taken.name_counter, 2u);
  EXPECT_EQ(fresh_name(taken, "y"), "y_2");
}

TEST(LoweringContextTest, TerminalModesKeepTheLargest) {
  SchemaLowerer lowerer;
  add_terminal(lowerer, "T", literal_expr("a"));
  with_terminal_mode(lowerer, TERMINAL_MODE_PATTERN, [&] { add_terminal(lowerer, "T", literal_expr("b")); });
  // A smaller mode arriving later does not lower the recorded one. The three additions under one
  // name stay three rules, as nothing is merged.
  with_terminal_mode(lowerer, TERMINAL_MODE_LITERAL, [&] { add_terminal(lowerer, "T", literal_expr("c")); });
  EXPECT_EQ(lowerer.terminal_modes.at("T"), TERMINAL_MODE_PATTERN);
  EXPECT_EQ(lowerer.rules.size(), 3u);
  // The mode is restored once each callback is done, so later terminals are not affected.
  EXPECT_EQ(lowerer.terminal_mode, TERMINAL_MODE_OTHER);
  add_internal_terminal(lowerer, "I", literal_expr("i"));
  // Internal terminals get no mode but still reserve their name, which keeps generated names from
  // colliding with them.
  EXPECT_FALSE(lowerer.terminal_modes.contains("I"));
  EXPECT_TRUE(lowerer.used_names.contains("I"));
  EXPECT_TRUE(lowerer.rules.back().internal);
}

GrammarExpr nfa_body(std::vector<GrammarExpr> symbols, bool minimized) {
  grammar::ExprNFA nfa;
  nfa.symbols = std::move(symbols);
  nfa.minimized = minimized;
  // An empty automaton is enough, since the tests look only at whether the value is still present.
  nfa.minimized_dfa.emplace();
  return grammar::expr_nfa_expr(std::move(nfa));
}

TEST(LoweringContextTest, AddRuleHoistsRegexSymbolsOfAutomata) {
  SchemaLowerer plain;
  add_rule(plain, "r", nfa_body({ref_expr("a"), ref_expr("b")}, true));
  // A reference into the rule list: adding another rule to this lowerer could leave it dangling.
  const auto& kept = *plain.rules.back().body.as<GrammarExpr::ExprNFA>()->nfa;
  EXPECT_TRUE(kept.minimized);
  EXPECT_TRUE(kept.minimized_dfa.has_value());
  EXPECT_EQ(plain.rules.size(), 1u);

  SchemaLowerer hoisting;
  add_rule(hoisting, "r",
           nfa_body({ref_expr("a"), grammar::seq_expr({literal_expr("x"), grammar::regex_expr("[0-9]")})}, true));
  // The hoisted terminal comes before the rule that uses it. An assertion is needed because the
  // lines below index both entries.
  ASSERT_EQ(hoisting.rules.size(), 2u);
  EXPECT_EQ(hoisting.rules[0].name, "json_fa_regex_symbol_0");
  EXPECT_TRUE(hoisting.rules[0].terminal);
  EXPECT_EQ(hoisting.rules[0].body, grammar::regex_expr("[0-9]"));
  const auto& rewritten = *hoisting.rules[1].body.as<GrammarExpr::ExprNFA>()->nfa;
  // Just the regex inside the sequence is replaced, and the literal stays in place. Since a symbol
  // changed, the minimized flag and the stored automaton are both dropped.
  EXPECT_EQ(grammar::format_grammar_expr(rewritten.symbols[1]), "\"x\" json_fa_regex_symbol_0");
  EXPECT_FALSE(rewritten.minimized);
  EXPECT_FALSE(rewritten.minimized_dfa.has_value());
}

TEST(LoweringContextTest, RegexSearch) {
  using grammar::RepeatQuantifier;
  // The search goes down through repeats and groups. A character class does not count as a regex,
  // even though it could be written as one.
  EXPECT_TRUE(expr_contains_regex(
      grammar::repeat_expr(RepeatQuantifier::zero_or_more(), grammar::group_expr(grammar::regex_expr("a")))));
  EXPECT_FALSE(expr_contains_regex(grammar::char_class_expr("a-z", false, false)));
  EXPECT_FALSE(expr_contains_regex(literal_expr("a")));
}

}  // namespace
}  // namespace quarvel::import::json_schema
