/*
 * Parses Lark grammars and compares the printed result or the error message with an expected
 * string. The printed form shows what the parser settles along the way: which rule starts,
 * terminals with their references replaced by bodies, and all ignore lines merged into one
 * terminal. The errors follow a fixed order, with tokenizing first, then parsing, then checks of
 * terminals, then references from parser rules. The last test builds large inputs to reach the
 * limits on size and nesting.
 */
#include "import/lark/lark_parser.hpp"

#include <gtest/gtest.h>

#include "import/lark/outcome_table.hpp"

namespace quarvel::import::lark {
namespace {

using testing::err;
using testing::OutcomeCase;

std::string lark_outcome_of(const std::string& text) { return testing::outcome_of(parse_lark_grammar, text); }
void expect_lark_outcomes(const std::vector<OutcomeCase>& cases) { testing::expect_outcomes(parse_lark_grammar, cases); }

// Terminals are printed before parser rules, and within each group the order of the text is kept.
// That is why A, B and C precede start in the first row although they are defined after it.
// Optional brackets print as a question mark, with parentheses when they hold several
// alternatives.
TEST(LarkParserTest, ReadsRuleBodies) {
  expect_lark_outcomes({
      // Alternatives continue after line feeds when a pipe follows, also in groups.
      {"start: A | B\n\n| C\n| (B\n | A)\nA: \"a\"\nB: \"b\"\nC: \"c\"",
       "start start;\n\nt A ::= \"a\";\nt B ::= \"b\";\nt C ::= \"c\";\nnt start ::= A | B | C | (B | A);\n"},
      // Prefixes, priorities and aliases are dropped.
      {"?expr: A\nA: \"a\"", "start expr;\n\nt A ::= \"a\";\nnt expr ::= A;\n"},
      {"!expr: A\nA: \"a\"", "start expr;\n\nt A ::= \"a\";\nnt expr ::= A;\n"},
      {"?!?expr.2: A\nA.3: \"a\"", "start expr;\n\nt A ::= \"a\";\nnt expr ::= A;\n"},
      {"a: B -> first | C -> SECOND\nB: \"b\"\nC: \"c\"", "start a;\n\nt B ::= \"b\";\nt C ::= \"c\";\nnt a ::= B | C;\n"},
      // Empty bodies are empty sequences.
      {"a: \"\"\nb:\nc: a b", "start a;\n\nnt a ::= ;\nnt b ::= ;\nnt c ::= a b;\n"},
      {"a: B ~ 3 B~2..4 B ~ 0..0\nB: \"b\"", "start a;\n\nt B ::= \"b\";\nnt a ::= B{3} B{2,4} B{0};\n"},
      // A single dot after the count is the any-character atom.
      {"a: B ~ 2 . B\nB: \"b\"", "start a;\n\nt B ::= \"b\";\nnt a ::= B{2} . B;\n"},
      {"a: [B] C (B C) (B | C) D? C* D+\nB: \"b\"\nC: \"c\"\nD: \"d\"",
       "start a;\n\nt B ::= \"b\";\nt C ::= \"c\";\nt D ::= \"d\";\nnt a ::= B? C (B C) (B | C) D? C* D+;\n"},
      {"a: [B | C]\nB: \"b\"\nC: \"c\"", "start a;\n\nt B ::= \"b\";\nt C ::= \"c\";\nnt a ::= (B | C)?;\n"},
      {"a: \"x\" .\n", "start a;\n\nnt a ::= \"x\" .;\n"},
      {"a: @token(7) N \"\xC3\xA9\"\nN: /[0-9]+/", "start a;\n\nt N ::= /[0-9]+/;\nnt a ::= @token(7) N \"\\xC3\\x83\\xC2\\xA9\";\n"},
      // Without a rule named start the first rule is the start rule.
      {"b: \"x\"\na: b\nstart: a", "start start;\n\nnt b ::= \"x\";\nnt a ::= b;\nnt start ::= a;\n"},
      {"b: \"x\"\na: b", "start b;\n\nnt b ::= \"x\";\nnt a ::= b;\n"},
  });
}

// An endpoint must take exactly one byte in UTF-8, so \x7f is accepted while \xe9, which needs
// two, is refused. Equal endpoints form a valid range of one character, but descending ones are an
// error. Characters special inside a class are escaped in the output: "-".."^" becomes [\--\^].
TEST(LarkParserTest, ReadsLiteralRanges) {
  expect_lark_outcomes({
      {"A: \"a\"..\"z\"", "start start;\n\nt start ::= [a-z]/utf8;\nt A ::= [a-z]/utf8;\n"},
      {"a: A\nA: \"-\"..\"^\"", "start a;\n\nt A ::= [\\--\\^]/utf8;\nnt a ::= A;\n"},
      {"a: A\nA: \"\\t\"..\"\\x7f\" \"]\"..\"]\" \"\\\\\"..\"a\" \"\\x01\"..\"\\n\" \"\\r\"..\"\\r\"",
       "start a;\n\nt A ::= [\\t-\\x7f]/utf8 [\\]-\\]]/utf8 [\\\\-a]/utf8 [\\x01-\\n]/utf8 [\\r-\\r]/utf8;\nnt a ::= A;\n"},
      {"A: \"z\"..\"a\"", err("invalid Lark literal range z..a")},
      {"A: \"ab\"..\"c\"", err("Lark literal ranges currently require single-byte endpoints")},
      {"A: \"a\"..\"\\xe9\"", err("Lark literal ranges currently require single-byte endpoints")},
      {"A: \"\"..\"a\"", err("Lark literal ranges currently require single-byte endpoints")},
      {"A: \"a\"..", err("expected literal after .. in Lark literal range, got end of input")},
      {"A: \"a\"..B", err("expected literal after .. in Lark literal range, got Terminal(\"B\")")},
  });
}

// Each %ignore line contributes one alternative to __IGNORE, in the order of the text. A named
// terminal is replaced by its body even if it is defined further down. The directive takes a
// single atom, so in %ignore WS+ the plus is left over and read as the start of a rule. Ignore
// lines alone do not make a grammar, hence the empty grammar error.
TEST(LarkParserTest, UnitesIgnoreLines) {
  expect_lark_outcomes({
      {"%ignore \" \"\na: \"x\"", "start a;\nignore __IGNORE;\n\nt __IGNORE ::= \" \";\nnt a ::= \"x\";\n"},
      {"%ignore \" \"\na: \"x\"\n%ignore \"\\t\"",
       "start a;\nignore __IGNORE;\n\nt __IGNORE ::= \" \" | \"\\t\";\nnt a ::= \"x\";\n"},
      {"a: \"x\"\n%ignore WS\nWS: \" \"+",
       "start a;\nignore __IGNORE;\n\nt WS ::= \" \"+;\nt __IGNORE ::= \" \"+;\nnt a ::= \"x\";\n"},
      {"%ignore \" \"\n%ignore WS\n", err("empty grammar")},
      {"a: \"x\"\n%ignore", err("expected atom, got None")},
      {"a: \"x\"\n%ignore\n", err("expected atom, got Some(Newline)")},
      {"a: \"x\"\n%ignore |", err("expected atom, got Some(Pipe)")},
      {"%ignore WS+\nWS: \" \"\na: WS", err("expected rule name, got Plus")},
  });
}

// A leftover token after a complete body shows up as a missing rule name, as with the comma in B,
// C. The dot after a rule name is taken as a priority only when a number follows, so a.b fails at
// the dot while a.2 fails later for want of a colon.
TEST(LarkParserTest, ReportsEveryParseError) {
  expect_lark_outcomes({
      {"", err("empty grammar")},
      {"# comment\n%import common.WS\n%declare X\n\n", err("empty grammar")},
      {"a: B\n?", err("expected rule name, got end of input")},
      {"!?", err("expected rule name, got end of input")},
      {"\"x\": a", err("expected rule name, got Literal(\"x\")")},
      {"a: B**\nB: \"b\"", err("expected rule name, got Star")},
      {"a: B )", err("expected rule name, got RParen")},
      {"a: B, C", err("expected rule name, got Comma")},
      {"a: B 3", err("expected rule name, got Number(3)")},
      {"a b: c", err("expected Colon, got Ident(\"b\")")},
      {"a", err("expected Colon, got end of input")},
      {"a.2", err("expected Colon, got end of input")},
      {"a.b: c", err("expected Colon, got Dot")},
      {"a: (B", err("expected RParen, got end of input")},
      {"a: (B\n)", err("expected RParen, got Newline")},
      {"a: [B)", err("expected RBracket, got RParen")},
      {"a: [B", err("expected RBracket, got end of input")},
      {"a: B ->", err("expected alias name after ->, got end of input")},
      {"a: B -> \"x\"", err("expected alias name after ->, got Literal(\"x\")")},
      {"a: B ~ c", err("expected number after ~")},
      {"a: B ~", err("expected number after ~")},
      {"a: B ~ 2..c", err("expected number after ..")},
      {"a: B ~ 2..", err("expected number after ..")},
      {"a: B ~ 4..2", err("tilde max must be >= min")},
      // The whole text is tokenized first: a lexical error anywhere wins
      // over an earlier parse error.
      {"a b: c\nd: {", err("unexpected character '{' at position 10")},
      {"a: (\nb: @token(x)", err("expected @token(<token-id>)")},
  });
}

// When no rule is named start and the first definition is a terminal, a terminal called start is
// added with a copy of its resolved body, even if a parser rule follows as in the NUMBER row. A
// cycle error names a terminal on the cycle: with A leading to B, and B and C referring to each
// other, it names B and not A.
TEST(LarkParserTest, ResolvesTerminals) {
  expect_lark_outcomes({
      {"start: WORD\nWORD: LETTER+\nLETTER: \"a\"..\"z\"",
       "start start;\n\nt WORD ::= [a-z]/utf8+;\nt LETTER ::= [a-z]/utf8;\nnt start ::= WORD;\n"},
      {"A: \"a\"", "start start;\n\nt start ::= \"a\";\nt A ::= \"a\";\n"},
      {"NUMBER: DIGIT+ (\".\" DIGIT+)?\nDIGIT: \"0\"..\"9\"\nn: NUMBER",
       "start start;\n\nt start ::= [0-9]/utf8+ (\".\" [0-9]/utf8+)?;\nt NUMBER ::= [0-9]/utf8+ (\".\" [0-9]/utf8+)?;\n"
       "t DIGIT ::= [0-9]/utf8;\nnt n ::= NUMBER;\n"},
      // Duplicate terminals all take the last definition; parser rules keep their own.
      {"s: A a\nA: \"x\"\nA: \"y\"\na: \"p\"\na: \"q\"",
       "start s;\n\nt A ::= \"y\";\nt A ::= \"y\";\nnt s ::= A a;\nnt a ::= \"p\";\nnt a ::= \"q\";\n"},
      {"s: B\nA: \"a\"\nB: A A | C\nC: A",
       "start s;\n\nt A ::= \"a\";\nt B ::= \"a\" \"a\" | \"a\";\nt C ::= \"a\";\nnt s ::= B;\n"},
      {"A: B\nB: A", err("cyclic Lark terminal definition involving A")},
      {"A: A \"x\"", err("cyclic Lark terminal definition involving A")},
      {"s: A\nA: B\nB: C | \"b\"\nC: B", err("cyclic Lark terminal definition involving B")},
      {"A: b\nb: \"x\"", err("terminal rule A references nonterminal b")},
      {"A: C", err("terminal rule A references undefined rule C")},
      {"%ignore ws\nws: \" \"\na: ws", err("terminal rule __IGNORE references nonterminal ws")},
      {"%import common.WS\n%ignore WS\na: \"x\"", err("terminal rule __IGNORE references undefined rule WS")},
      {"a: b", err("unknown Lark rule reference b")},
      {"a: (B | [c])\nB: \"b\"", err("unknown Lark rule reference c")},
      // Every terminal body is validated before any inlining, and terminals
      // are inlined before parser references are checked.
      {"A: B\nB: A\nC: d\nd: \"x\"", err("terminal rule C references nonterminal d")},
      {"a: zz\nA: A", err("cyclic Lark terminal definition involving A")},
  });
}

// Builds terminals T0 to T(length), where each body is the step text with every @ replaced by the
// previous name, and a rule s that refers to the last. With length 2 and step "@ @", T2 is T1 T1
// and T1 is T0 T0, so T2 expands to four literals.
std::string numbered_terminal_chain(int length, const std::string& step) {
  std::string text = "s: T" + std::to_string(length) + "\nT0: \"ab\"\n";
  for (int i = 1; i <= length; ++i) {
    std::string previous = "T" + std::to_string(i - 1);
    std::string body = step;
    // The inserted name contains no @, so the search runs out.
    for (std::size_t at; (at = body.find('@')) != std::string::npos;) body.replace(at, 1, previous);
    text += "T" + std::to_string(i) + ": " + body + "\n";
  }
  return text;
}

TEST(LarkParserTest, BoundsWhatUntrustedTextCanAskFor) {
  // Doubling at every step would need 2^40 nodes.
  EXPECT_EQ(lark_outcome_of(numbered_terminal_chain(40, "@ @")), err("inlined Lark terminal rules exceed the size limit"));
  // Every step adds a hundred optional levels around the previous terminal.
  std::string hundred_levels = std::string(100, '[') + "@" + std::string(100, ']');
  // T10 holds about 1000 levels and still fits. T11 would hold about 1100, which crosses 1024, so
  // the error names T11 although the chain goes on to T12.
  EXPECT_EQ(lark_outcome_of(numbered_terminal_chain(12, hundred_levels)),
            err("inlined Lark terminal T11 nests deeper than the limit of 1024 levels"));
  // A long chain of plain references needs neither depth nor recursion.
  {
    grammar::NamedGrammar chain = parse_lark_grammar(numbered_terminal_chain(20000, "@"));
    // T0 to T20000 are 20001 terminals, and s makes 20002 rules.
    ASSERT_EQ(chain.rules.size(), 20002u);
    // Terminals come first in the list, so index 20000 is T20000, the far end of the chain. Its
    // body must be the literal of T0 itself, with no wrapper left by the steps between.
    EXPECT_EQ(chain.rules[20000].body, grammar::literal_expr("ab"));
  }
  // The rule body counts as a level of its own, so 255 groups reach the limit of 256 exactly. As
  // they hold a single item, they disappear from the output.
  std::string deep_groups = "a: " + std::string(255, '(') + "\"x\"" + std::string(255, ')');
  EXPECT_EQ(lark_outcome_of(deep_groups), "start a;\n\nnt a ::= \"x\";\n");
  // Uses optional brackets instead of parentheses, which shows that both kinds count toward the
  // same limit.
  std::string too_deep = "a: " + std::string(256, '[') + "\"x\"" + std::string(256, ']');
  EXPECT_EQ(lark_outcome_of(too_deep), err("expression nesting exceeds the limit of 256 levels"));
}

}  // namespace
}  // namespace quarvel::import::lark
