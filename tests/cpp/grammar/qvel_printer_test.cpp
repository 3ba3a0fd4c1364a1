/*
 * Checks the text a NamedGrammar prints as, character for character, against hand-written
 * expectations. The tests build small grammars in memory, print them, and compare either the whole
 * output or just its header, meaning the start, ignore and lexer group lines ahead of the first
 * blank line. Because the expectations are exact strings, a change of spacing, order or escaping
 * in the printer shows up here.
 */
#include "grammar/qvel_printer.hpp"

#include <gtest/gtest.h>

#include "grammar/expr_nfa.hpp"
#include "grammar/format_expr.hpp"
#include "grammar/qvel_parser.hpp"

namespace quarvel::grammar {
namespace {

NamedGrammar grammar_with(std::vector<NamedRule> rules, std::map<std::string, std::string> literal_groups = {}) {
  NamedGrammar grammar;
  grammar.start = "s";
  grammar.rules = std::move(rules);
  grammar.literal_groups = std::move(literal_groups);
  return grammar;
}

// The cut lies after the first newline of the blank line, so the header keeps its last line end.
// Without a blank line npos + 1 wraps to 0 and the result is empty, which is why even a grammar
// without rules must print one.
std::string header_of(const NamedGrammar& grammar) {
  std::string printed = print_named_grammar_qvel(grammar);
  return printed.substr(0, printed.find("\n\n") + 1);
}

TEST(QvelPrinterTest, ChoosesTheLiteralsGroup) {
  NamedRule s{"s", seq_expr({literal_expr("a"), literal_expr("b"), literal_expr("c")}), false, false};
  NamedRule t{"T", literal_expr("t"), true, false};
  struct Case { std::map<std::string, std::string> groups; const char* header; };
  const Case cases[] = {
      // "literal" in the name beats a larger count.
      {{{"a", "big"}, {"b", "big"}, {"c", "my_literals"}, {"t", "my_literals"}},
       "start s;\nlexer group big ::= \"a\", \"b\";\nlexer group my_literals ::= \"t\", @literals;\n"},
      // Otherwise the larger count, then the smaller name.
      {{{"a", "x"}, {"b", "y"}, {"c", "y"}}, "start s;\nlexer group x ::= \"a\";\nlexer group y ::= @literals;\n"},
      {{{"a", "y"}, {"b", "x"}, {"c", "z"}}, "start s;\nlexer group x ::= @literals;\nlexer group y ::= \"a\";\n"
                                             "lexer group z ::= \"c\";\n"},
      // One anonymous literal without a group: every entry is explicit.
      {{{"a", "g"}, {"b", "g"}}, "start s;\nlexer group g ::= \"a\", \"b\";\n"},
  };
  // Only a, b and c are anonymous literals. "t" is the body of terminal T, so it stays spelled out
  // beside @literals.
  for (const auto& c : cases) EXPECT_EQ(header_of(grammar_with({s, t}, c.groups)), c.header);
}

TEST(QvelPrinterTest, MembersSortByTheirPrintedText) {
  NamedGrammar grammar = grammar_with({NamedRule{"s", literal_expr("q"), false, false}}, {{"q", "g"}, {"z", "g"}});
  grammar.ignore = "ws";
  grammar.catch_all_group = "g";
  grammar.terminal_groups = {{"Name", "g"}, {"_x", "g"}, {"A", "h"}};
  // Byte order of the printed forms decides: the quote (0x22), * (0x2A), @ (0x40), N (0x4E), _
  // (0x5F). The literal q is folded into @literals, while z, which no rule uses, is listed.
  EXPECT_EQ(header_of(grammar),
            "start s;\nignore ws;\nlexer group g ::= \"z\", *, @literals, Name, _x;\nlexer group h ::= A;\n");
  EXPECT_EQ(header_of(grammar_with({})), "start s;\n");
}

TEST(QvelPrinterTest, EscapesLiteralBytes) {
  // The length is given because the text holds a NUL after eight bytes, where a plain C string
  // would end.
  EXPECT_EQ(escape_qvel_literal(std::string("\n\"\\\x7F\t\r ~\x00\xC3\xA9", 11)), "\\n\\\"\\\\\\x7F\\t\\r ~\\x00\\xC3\\xA9");
}

TEST(QvelPrinterTest, FaBlocksListEpsilonEdgesFirstAndMarkInvalidLabels) {
  ExprNFABuilder builder;
  builder.nfa = automata::nfa_with_start_state();
  for (int i = 0; i < 3; ++i) automata::nfa_add_state(builder.nfa);
  automata::nfa_add_transition(builder.nfa, 0, intern_expr_nfa_symbol(builder, ref_expr("b")), 1);
  // Read as a signed 32-bit label this is -2147483648, so it prints ahead of b although it was
  // added later. Neither it nor 7 has an interned expression.
  automata::nfa_add_transition(builder.nfa, 0, 0x80000000u, 1);
  automata::nfa_add_transition(builder.nfa, 0, 7, 2);
  automata::nfa_add_epsilon(builder.nfa, 0, 2);
  automata::nfa_set_final(builder.nfa, 3);
  automata::nfa_set_final(builder.nfa, 1);
  NamedGrammar grammar = grammar_with({NamedRule{"f", expr_nfa_expr(finish_expr_nfa(std::move(builder))), false, false}});
  EXPECT_EQ(print_named_grammar_qvel(grammar),
            "start s;\n\nfa f ::= {\n  start 0;\n  accept 1, 3;\n\n  0 --> 2;\n"
            "  0 -- /*invalid-symbol--2147483648*/ eps --> 1;\n  0 -- b --> 1;\n"
            "  0 -- /*invalid-symbol-7*/ eps --> 2;\n};\n");
}

TEST(QvelPrinterTest, FormsTheTextCannotCarry) {
  GrammarExpr nested = seq_expr({ref_expr("a"), expr_nfa_expr(ExprNFA{automata::nfa_with_start_state(), {}, {}, false})});
  NamedGrammar grammar = grammar_with({
      NamedRule{"s", nested, false, true},
      NamedRule{"e", choice_expr({}), false, false},
      NamedRule{"d", GrammarExpr{GrammarExpr::LexerDfa{nullptr}}, false, false},
      NamedRule{"r", subtract_expr(ref_expr("a"), seq_expr({ref_expr("b"), ref_expr("c")})), false, false},
  });
  EXPECT_EQ(print_named_grammar_qvel(grammar),
            "start s;\n\nnt s ::= a ExprNFA(states=1, symbols=0);\nnt e ::= ;\nnt d ::= LexerDfa;\nnt r ::= a - b c;\n");
}

}  // namespace
}  // namespace quarvel::grammar
