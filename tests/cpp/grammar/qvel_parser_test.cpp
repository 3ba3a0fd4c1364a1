/*
 * Feeds grammar texts to the parser and checks the result in three ways: as printed text or error
 * message, as a tree that survives printing and parsing again, and as single nodes compared with
 * hand-built ones. The table of accepted texts serves the first two. Further tests cover the
 * bounds on nesting depth and automaton size, and the assignment of literals to lexer groups.
 */
#include "grammar/qvel_parser.hpp"

#include <gtest/gtest.h>

#include "grammar/expr_nfa.hpp"
#include "grammar/qvel_printer.hpp"

namespace quarvel::grammar {
namespace {

struct QvelCase {
  std::string text;
  // "error: <display text>" or the printed grammar.
  std::string outcome;
};

// Folds success and failure into one string so that both tables can use a single comparison. Only
// ConstraintError is turned into text; another exception type leaves the function and fails the
// test.
std::string outcome_of(const std::string& text) {
  try {
    return print_named_grammar_qvel(parse_qvel(text));
  } catch (const ConstraintError& error) {
    return "error: " + error.display();
  }
}

std::string err(const std::string& message) { return "error: Grammar parse error: " + message; }

// The printed form is normalized, so it often differs from the input: `:`, `::` and `:=` become
// `::=`, comments vanish, a later `start` or `ignore` declaration replaces the earlier one, and
// `nfa` prints as `fa`. The list is a function-local static, built on the first call and reused by
// both tests that read it.
const std::vector<QvelCase>& accepted_cases() {
  // Added parentheses show how operators bind: `a & b - c` prints as `(a & b) - c`, and `x | y -
  // z` as `x | (y - z)`. In strings an unknown escape such as \q keeps its backslash, while \x41
  // becomes A. Literal "x" is not printed for group G, which also holds @literals, but it is for
  // M, which does not. In an automaton block a second `start` statement replaces the first,
  // whereas `start 1, 0` keeps both in that order; accept states come out sorted.
  static const std::vector<QvelCase> cases = {
      {"start a; t x ::= ; nt a ::= b | ;", "start a;\n\nt x ::= ;\nnt a ::= b | ;\n"},
      {"start a; t x : \"a\"; t y :: \"b\"; t z := 'c';",
       "start a;\n\nt x ::= \"a\";\nt y ::= \"b\";\nt z ::= \"c\";\n"},
      {"// leading\nstart a; /* block\n */ nt a ::= b c | eps | . ;", "start a;\n\nnt a ::= b c | eps | .;\n"},
      {"start a; nt a ::= b | | c;", "start a;\n\nnt a ::= b |  | c;\n"},
      {"start a; start b; ignore w; ignore ws; nt b ::= a;", "start b;\nignore ws;\n\nnt b ::= a;\n"},
      {"start a; t a ::= /x/; t b ::= /a\\/b\\d/;", "start a;\n\nt a ::= /x/;\nt b ::= /a\\/b\\d/;\n"},
      {"start a; t a ::= [^a-z]/utf8 [^] [a\\]b] [x] /* gap */ /utf8 [y] /utf8x/;",
       "start a;\n\nt a ::= [^a-z]/utf8 [^] [a\\]b] [x]/utf8 [y] /utf8x/;\n"},
      {"start a; internal t a ::= \"\\n\\\"\\\\\\x7f\\q\" 'it\\'s' \"\\x41\";",
       "start a;\n\ninternal t a ::= \"\\n\\\"\\\\\\x7F\\\\q\" \"it's\" \"A\";\n"},
      {"start a; nt a ::= x? y* z+ w{3} v{2,5} u{5,7} s{0,} r{18446744073709551615};",
       "start a;\n\nnt a ::= x? y* z+ w{3} v{2,5} u{5,7} s{0,} r{18446744073709551615};\n"},
      {"start a; nt a ::= @token(4294967295) @token(0);", "start a;\n\nnt a ::= @token(4294967295) @token(0);\n"},
      {"start a; nt a ::= \",\" ~ (x y? z{2,}); nt b ::= \",\" ~+ ((p | q)+ r);",
       "start a;\n\nnt a ::= \",\" ~ ( x y? z{2,} );\nnt b ::= \",\" ~+ ( (p | q)+ r );\n"},
      {"start a; nt a ::= (s ~ (x))* (\",\" | \";\") ~ (y) (t ~ (z)) ~ (w);",
       "start a;\n\nnt a ::= (s ~ ( x ))* (\",\" | \";\") ~ ( y ) (t ~ ( z )) ~ ( w );\n"},
      {"start a; nt a ::= a & b - c; nt b ::= a - b & c & d; nt c ::= a - b - (c d) - e;",
       "start a;\n\nnt a ::= (a & b) - c;\nnt b ::= a - b & c & d;\nnt c ::= a - b - (c d) - e;\n"},
      {"start a; nt a ::= a b & c d & e; nt b ::= (x | y) - z; nt c ::= x | y - z;",
       "start a;\n\nnt a ::= (a b & c d) & e;\nnt b ::= (x | y) - z;\nnt c ::= x | (y - z);\n"},
      {"start a; nt a ::= (a b)* ((c)) (d | e)? ((f g) h);", "start a;\n\nnt a ::= (a b)* c (d | e)? ((f g) h);\n"},
      {"start a; lexer group G ::= A, \"x\", *, @literals; nt a ::= \"y\" \"x\"; t Z ::= \"z\"; nt b ::= a - \"w\";",
       "start a;\nlexer group G ::= *, @literals, A;\n\nnt a ::= \"y\" \"x\";\nt Z ::= \"z\";\nnt b ::= a - \"w\";\n"},
      {"start a; lexer group L ::= @literals; lexer group M ::= \"x\"; nt a ::= \"x\" \"y\";",
       "start a;\nlexer group L ::= @literals;\nlexer group M ::= \"x\";\n\nnt a ::= \"x\" \"y\";\n"},
      {"start f; fa f ::= { start 0; start 2; accept; 0 -- \"a\" --> 3; 1 -- \"a\" | b --> 2; 0 --> 1; accept 3, 1; };",
       "start f;\n\nfa f ::= {\n  start 2;\n  accept 1, 3;\n\n  0 --> 1;\n  0 -- \"a\" --> 3;\n"
       "  1 -- \"a\" | b --> 2;\n};\n"},
      {"start f; nfa f ::= { start 1, 0; 0 -- x y --> 0; 0 -- x y --> 1; 1 -- z - w --> 1; };",
       "start f;\n\nfa f ::= {\n  start 1, 0;\n  accept ;\n\n  0 -- x y --> 0;\n  0 -- x y --> 1;\n"
       "  1 -- z - w --> 1;\n};\n"},
      {"start eps; nt eps ::= eps;", "start eps;\n\nnt eps ::= eps;\n"},
  };
  return cases;
}

// The exact message is expected, and some texts have more than one problem, so the order of checks
// is pinned too: group conflicts are reported although those texts have no `start` declaration.
// The limit of 4136 depends on the size of its text, here 40 bytes, so editing that text may
// change the number.
const std::vector<QvelCase>& rejected_cases() {
  // Some numbers sit just past a type's range: 18446744073709551617 is 2^64 + 1 and 4294967296 is
  // 2^32. A stray byte is shown as the character with that code, so 0xFF appears as the UTF-8
  // bytes C3 BF. In the literal-group message the same byte becomes the replacement character, EF
  // BF BD.
  static const std::vector<QvelCase> cases = {
      {"start a; nt a ::= x u{5,2};", err("invalid repetition count {5,2}: the minimum is above the maximum")},
      // scanner
      {"start a; nt a ::= \"x", err("unterminated string literal")},
      {"start a; nt a ::= \"x\\", err("unexpected EOF in string escape")},
      {"start a; nt a ::= \"\\x4", err("incomplete hex escape in string")},
      {"start a; nt a ::= \"\\xG1\";", err("invalid hex digit 'G'")},
      {"start a; nt a ::= \"\\x4\xE9\";", err("invalid hex digit '\xC3\xA9'")},
      {"start a; t a ::= /ab", err("unterminated regex literal")},
      {"start a; t a ::= /ab\\", err("unexpected EOF in regex escape")},
      {"start a; t a ::= [ab", err("unterminated char class")},
      {"start a; t a ::= [ab\\", err("unterminated char class escape")},
      {"start a; nt a ::= $;", err("unexpected character '$' (0x24)")},
      {"start a; nt a ::= \xFF;", err("unexpected character '\xC3\xBF' (0xFF)")},
      {"start a; nt a ::= b; /* never closed", err("unterminated block comment")},
      {"start a; nt a ::= @token(18446744073709551617);",
       err("integer literal 18446744073709551617 does not fit in 64 bits")},
      {"start a; fa f ::= { start 4294967296; };",
       err("FA state number 4294967296 takes the grammar text past its limit of 4136 FA states")},
      // parser
      {"nt a ::= \"x\";", err("grammar has no 'start' declaration")},
      {"start a nt", err("expected Semi, got Ident(\"nt\")")},
      {"start a; nt a ::= b c", err("expected Semi, got Eof")},
      {"start a; nt a ::= x{y};", err("expected integer, got Ident(\"y\")")},
      {"start ;", err("expected identifier, got Semi")},
      {"start a; nt a ::= b & ;", err("expected at least one expression item")},
      {"start a; nt a ::= b - c d;", err("invalid syntax: RHS sequence subtraction must be parenthesized")},
      {"start a; nt a ::= \",\" ~ (x*?);",
       err("only one postfix quantifier may bind to a separated-sequence item; use extra parentheses, e.g. "
           "`sep ~ ( (expr+)? )`, when the outer quantifier should bind to the separator")},
      {"start a; nt a ::= \",\" ~ (x)*;",
       err("quantifiers cannot be applied directly to SeparatedSequence; wrap it in a named rule instead")},
      {"start a; nt a ::= /x/;", err("raw regex literals are only allowed in terminal (`t`) rules")},
      {"start a; fa f ::= { start 0; 0 -- /x/ --> 0; };",
       err("raw regex literals are only allowed in terminal (`t`) rules")},
      {"start a; nt a ::= @tok(1);", err("expected 'token' after '@' in expression, got Ident(\"tok\")")},
      {"start a; nt a ::= @token(4294967296);", err("special LLM token id does not fit in u32")},
      {"start a; nt a ::= \",\" ~ ( );", err("unexpected token RParen in NT expression")},
      {"start a; t a ::= x ~ (;", err("unexpected token Semi in NT expression")},
      {"start a; nt a ::= a**;", err("expected Semi, got Star")},
      {"start a; nt a ::= b - (c) & d;", err("expected Semi, got Amp")},
      {"foo a;", err("unexpected keyword 'foo' at top level")},
      {";", err("unexpected token Semi at top level")},
      {"\"x\"", err("unexpected token StringLit([120]) at top level")},
      {"[^a]/utf8", err("unexpected token CharClass(\"^a\", true) at top level")},
      {"42", err("unexpected token Int(42) at top level")},
      {"internal nt a ::= \"x\";", err("expected 't' after 'internal', got Ident(\"nt\")")},
      {"lexer grp G ::= A;", err("expected 'group' after 'lexer', got Ident(\"grp\")")},
      {"lexer group G ::= A, \"x\", *, @literals; lexer group H ::= A;",
       err("terminal 'A' is assigned to more than one lexer group")},
      {"lexer group G ::= A, A;", err("terminal 'A' is assigned to more than one lexer group")},
      {"lexer group G ::= \"x\\n\"; lexer group H ::= \"x\\n\";",
       err("literal \"x\\n\" is assigned to more than one lexer group")},
      {"lexer group G ::= \"\\xFF\\x01\"; lexer group H ::= \"\\xFF\\x01\";",
       err("literal \"\xEF\xBF\xBD\\u{1}\" is assigned to more than one lexer group")},
      {"lexer group G ::= *; lexer group H ::= *;", err("the catch-all '*' is assigned to more than one lexer group")},
      {"lexer group G ::= @literals; lexer group G ::= @literals;",
       err("'@literals' is assigned to more than one lexer group")},
      {"lexer group G ::= @lits;", err("expected 'literals' after '@', got Ident(\"lits\")")},
      {"lexer group G ::= ;", err("expected terminal name, literal, or '*', got Semi")},
      {"lexer group G ::= /re/;", err("expected terminal name, literal, or '*', got RegexLit(\"re\")")},
      {"start f; fa f ::= { 0 \"a\" };", err("expected '--' or '-->' after FA transition source, got StringLit([97])")},
      {"start f; fa f ::= { 0 --> 1; };", err("FA definition has no start state")},
      {"start f; fa f ::= { start 0; foo; };", err("unexpected token Ident(\"foo\") in FA definition")},
      {"start f; fa f ::= { start 0; - };", err("unexpected token Minus in FA definition")},
      {"start f; fa f ::= { start 0; 0 -- --> 1; };",
       err("FA transition expression cannot be empty; use epsilon transition syntax")},
      {"start f; fa f ::= { start 0; 0 -- ; };",
       err("expected FA transition expression item before '-->', got Semi")},
      {"start f; fa f ::= { start 0 };", err("expected Semi, got RBrace")},
      {"start f; fa f ::= { start 0; } x", err("expected Semi, got Ident(\"x\")")},
  };
  return cases;
}

TEST(QvelParserTest, TextsMapToTheirOutcome) {
  for (const auto* table : {&accepted_cases(), &rejected_cases()}) {
    for (const auto& c : *table) EXPECT_EQ(outcome_of(c.text), c.outcome) << c.text;
  }
}

TEST(QvelParserTest, PrintThenParseGivesAnEqualGrammar) {
  for (const auto& c : accepted_cases()) {
    NamedGrammar parsed = parse_qvel(c.text);
    // Compares trees, not text, so a parenthesis or escape that the printer adds must not change
    // the tree when read back. Rejected texts have no tree and are left out.
    NamedGrammar reparsed = parse_qvel(print_named_grammar_qvel(parsed));
    EXPECT_EQ(reparsed, parsed) << c.text;
  }
}

TEST(QvelParserTest, NestingBeyondTheLimitIsRefused) {
  const std::string limit_message =
      "expression nesting exceeds the limit of " + std::to_string(MAX_EXPRESSION_NESTING) + " levels";
  auto nested_parens = [](std::size_t depth) {
    return "start a; nt a ::= " + std::string(depth, '(') + "x" + std::string(depth, ')') + ";";
  };
  // chained(" & ", 2) gives x - y & y & y. The first link is a subtraction, so with " - " the
  // whole text is one run of subtrahends.
  auto chained = [](const std::string& op, std::size_t links) {
    std::string text = "start a; nt a ::= x - y";
    for (std::size_t i = 0; i < links; ++i) text += op + "y";
    return text + ";";
  };
  // rfind with start 0 returns 0 only for a string that begins with "error", so a different value
  // means the text was parsed. One level under the limit is the deepest nesting of this shape that
  // passes.
  EXPECT_NE(outcome_of(nested_parens(MAX_EXPRESSION_NESTING - 1)).rfind("error", 0), 0u);
  // A depth of 100000 would strain the stack of a recursive parser, so the limit has to stop the
  // descent early. The last two texts never close their parentheses, and the nesting message must
  // still come before a complaint about the missing part.
  for (const std::string& text :
       {nested_parens(MAX_EXPRESSION_NESTING), nested_parens(100000), chained(" & ", 100000),
        "start f; fa f ::= { start 0; 0 -- " + std::string(100000, '(') + " --> 0; };",
        "start a; nt a ::= " + std::string(100000, '(') + "\",\" ~ " + std::string(100000, '(')}) {
    EXPECT_EQ(outcome_of(text), err(limit_message));
  }
  // Long flat chains of subtrahends and alternatives are not nesting.
  EXPECT_NE(outcome_of(chained(" - ", 10000)).rfind("error", 0), 0u);
}

TEST(QvelParserTest, FaStateNumbersAreBoundedByTheTextSize) {
  std::string text = "start f; fa f ::= { start 0; 0 --> 100000; };";
  // The limit is asked for instead of written out, so that an edit to the text does not need a new
  // number here.
  std::size_t limit = qvel_parse_limits_for_text(text.size()).max_fa_state_count;
  EXPECT_LT(limit, 100000u);
  EXPECT_EQ(outcome_of(text), err("FA state number 100000 takes the grammar text past its limit of " +
                                  std::to_string(limit) + " FA states"));
  // A state number just inside the bound still creates every state below it.
  std::string inside = "start f; fa f ::= { start 4095; };";
  NamedGrammar grammar = parse_qvel(inside);
  // States are numbered from 0, so naming 4095 needs 4096 of them.
  EXPECT_GE(grammar.rules[0].body.as<GrammarExpr::ExprNFA>()->nfa->nfa.states.size(), 4096u);
  // Many blocks draw on one budget.
  std::string blocks = "start f;";
  // One block needs states 0 to 2000, which is 2001 and fits. Three need 6003, so the refusal
  // shows that the count runs on across blocks instead of restarting.
  for (int i = 0; i < 3; ++i) blocks += " fa f ::= { start 2000; };";
  std::size_t blocks_limit = qvel_parse_limits_for_text(blocks.size()).max_fa_state_count;
  EXPECT_EQ(outcome_of(blocks), err("FA state number 2000 takes the grammar text past its limit of " +
                                    std::to_string(blocks_limit) + " FA states"));
}

TEST(QvelParserTest, BuildsTheDocumentedTrees) {
  NamedGrammar g = parse_qvel(
      "start a; t x ::= ; nt a ::= b | ; nt s ::= b - (c d); nt q ::= \",\" ~ (x y? z{2,});"
      "nt r ::= \",\" ~+ (x); internal t i ::= \"i\";");
  // Stops here on a wrong count, since the indexing below could otherwise run past the end.
  ASSERT_EQ(g.rules.size(), 6u);
  // An empty body is a sequence with no items, not an epsilon node. The two flags are `terminal`
  // and `internal`.
  EXPECT_EQ(g.rules[0], (NamedRule{"x", seq_expr({}), true, false}));
  EXPECT_EQ(g.rules[1].body, choice_expr({ref_expr("b"), seq_expr({})}));
  // Parentheses around the two-item subtrahend stay in the tree as a group.
  EXPECT_EQ(g.rules[2].body, subtract_expr(ref_expr("b"), group_expr(seq_expr({ref_expr("c"), ref_expr("d")}))));
  // A quantifier in a separated list is stored on the item, not as a repeat node around the
  // expression, so x has none and y and z keep theirs beside them.
  std::vector<SeparatedItem> items;
  items.push_back({ref_expr("x"), std::nullopt});
  items.push_back({ref_expr("y"), RepeatQuantifier::optional()});
  items.push_back({ref_expr("z"), RepeatQuantifier::counted(2, std::nullopt)});
  EXPECT_EQ(g.rules[3].body, separated_sequence_expr(std::move(items), literal_expr(","), false));
  EXPECT_TRUE(g.rules[4].body.as<GrammarExpr::SeparatedSequence>()->plus_form);
  EXPECT_EQ(g.rules[5], (NamedRule{"i", literal_expr("i"), true, true}));
}

TEST(QvelParserTest, FaBlocksShareLabelsAndBothKeywordsAgree) {
  const char* body = " f ::= { start 0; 0 -- \"a\" --> 3; 1 -- \"a\" --> 2; 2 -- b --> 0; 2 --> 2; };";
  NamedGrammar fa = parse_qvel(std::string("start f; fa") + body);
  NamedGrammar nfa = parse_qvel(std::string("start f; nfa") + body);
  EXPECT_EQ(fa, nfa);
  const NamedRule& rule = fa.rules[0];
  EXPECT_FALSE(rule.terminal);
  EXPECT_FALSE(rule.internal);
  const ExprNFA& record = *rule.body.as<GrammarExpr::ExprNFA>()->nfa;
  // State 3 is the highest number used, so four states exist, though 3 appears just as a target.
  ASSERT_EQ(record.nfa.states.size(), 4u);
  // The literal "a" appears on two transitions but is interned once, so the labels are 0 for "a"
  // and 1 for b.
  ASSERT_EQ(record.symbols.size(), 2u);
  EXPECT_EQ(record.symbols[0], literal_expr("a"));
  EXPECT_EQ(record.nfa.states[0].transitions.at(0), std::vector<automata::StateId>{3});
  EXPECT_EQ(record.nfa.states[1].transitions.at(0), std::vector<automata::StateId>{2});
  EXPECT_EQ(record.nfa.states[2].transitions.at(1), std::vector<automata::StateId>{0});
  EXPECT_EQ(record.nfa.states[2].epsilon, std::vector<automata::StateId>{2});
  EXPECT_FALSE(record.minimized);
  EXPECT_FALSE(record.minimized_dfa.has_value());
}

TEST(QvelParserTest, LiteralsGroupTakesOnlyAnonymousLiteralsWithoutAnEntry) {
  NamedGrammar g = parse_qvel(
      "start a; lexer group L ::= @literals; lexer group M ::= \"x\";"
      "nt a ::= \"x\" (\"y\")* | \"s\" - \"i\" & \"j\"; t T ::= \"t\"; nt b ::= \",\" ~ (\"e\");");
  // The literal x has its own entry in M, which wins over @literals in L although L comes first.
  // The operands s, i and j of the set operations get no group, nor does t, the body of a terminal
  // rule. The separator and the item of the list are assigned like other literals.
  std::map<std::string, std::string> expected = {{",", "L"}, {"e", "L"}, {"x", "M"}, {"y", "L"}};
  EXPECT_EQ(g.literal_groups, expected);
}

}  // namespace
}  // namespace quarvel::grammar
