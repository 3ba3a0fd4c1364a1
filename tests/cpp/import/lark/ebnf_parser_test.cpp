/*
 * Feeds EBNF text to the parser and compares either the printed grammar or the error message with
 * an expected string. Two small wrappers bind the shared outcome helpers to this parser, so the
 * tables hold only input and result. The remaining tests fix the nesting limit at its exact
 * boundary and check the expressions made for end token ids.
 */
#include "import/lark/ebnf_parser.hpp"

#include <gtest/gtest.h>

#include <set>

#include "import/lark/outcome_table.hpp"
#include "compiler/pipeline/import_pipeline.hpp"

namespace quarvel::import::lark {
namespace {

using testing::err;
using testing::OutcomeCase;

std::string outcome_of(const std::string& text) { return testing::outcome_of(parse_ebnf_grammar, text); }
void expect_outcomes(const std::vector<OutcomeCase>& cases) { testing::expect_outcomes(parse_ebnf_grammar, cases); }

// The first rule is the start rule even when a later one is called start, as the b and start row
// shows. Parentheses that group nothing vanish in the output: (d)? prints as d?. In the escape
// row, \xe9 becomes the character U+00E9 and prints as the two bytes C3 A9, while the raw bytes C3
// A9 count as two characters and print as four bytes.
TEST(EbnfParserTest, ReadsRules) {
  expect_outcomes({
      {"root ::= a | b", "start root;\n\nnt root ::= a | b;\n"},
      {"root : a | b", "start root;\n\nnt root ::= a | b;\n"},
      {"root := a | b", "start root;\n\nnt root ::= a | b;\n"},
      {"\n\n# head\nb ::= a # tail\r\n\nstart ::= b\n", "start b;\n\nnt b ::= a;\nnt start ::= b;\n"},
      {"DIGIT ::= [0-9]", "start DIGIT;\n\nt DIGIT ::= [0-9]/utf8;\n"},
      {"x ::= [^\"\\\\] [] [\\]]", "start x;\n\nnt x ::= [^\"\\\\]/utf8 []/utf8 [\\]]/utf8;\n"},
      {"x ::= \"\"\ny ::=\nz ::= (a | b)* c+ (d)? . @token(7)",
       "start x;\n\nnt x ::= \"\";\nnt y ::= ;\nnt z ::= (a | b)* c+ d? . @token(7);\n"},
      {"x ::= (a b) | (c)", "start x;\n\nnt x ::= a b | c;\n"},
      {"x ::= undefined_name", "start x;\n\nnt x ::= undefined_name;\n"},
      // Escapes, and non-ASCII bytes stored as characters below U+0100.
      {"x ::= \"\\xe9\" '\\q\\n\\'\\\"' \"\xC3\xA9\" [\xC3\xA9\\\xC3]",
       "start x;\n\nnt x ::= \"\\xC3\\xA9\" \"\\\\q\\n'\\\"\" \"\\xC3\\x83\\xC2\\xA9\" "
       "[\xC3\x83\xC2\xA9\\\xC3\x83]/utf8;\n"},
  });
}

// A rule body ends where no further item can start, so a stray token is often reported as a
// missing rule name: in a** the second star is read as the start of the next rule. A line feed
// ends the body too, hence the error for a pipe on the following line. 4294967296 is 2^32, one
// more than a u32 can hold.
TEST(EbnfParserTest, ReportsEveryError) {
  expect_outcomes({
      {"x ::= \"abc", err("unterminated string literal")},
      {"x ::= \"a\\", err("unexpected end of input in string escape")},
      {"x ::= \"\\x4", err("incomplete hex escape")},
      {"x ::= \"\\x4\"", err("invalid hex digit '\"'")},
      {"x ::= \"\\xg1\"", err("invalid hex digit 'g'")},
      {"x ::= \"\\x1\xE9\"", err("invalid hex digit '\xC3\xA9'")},
      {"x ::= [a", err("unterminated char class")},
      {"x ::= [^", err("unterminated char class")},
      {"x ::= [a\\", err("unterminated char class escape")},
      {"x ::= @token(x)", err("expected @token(<token-id>)")},
      {"x ::= @token(3", err("expected @token(<token-id>)")},
      {"x ::= @token(4294967296)", err("special LLM token id does not fit in u32")},
      {"x ::= 5", err("unexpected character '5'")},
      {"x ::= a;", err("unexpected character ';'")},
      {"x ::= (a b]", err("unexpected character ']'")},
      {"root ::= item+\n| other", err("expected rule name, found Pipe")},
      {"x ::= a**", err("expected rule name, found Star")},
      {"x :: y", err("expected rule name, found Separator")},
      {"x ::= a\n[a-z] ::= b", err("expected rule name, found CharClass { def: \"a-z\", negate: false }")},
      {"x ::= a\n\"q\" ::= b", err("expected rule name, found Literal(\"q\")")},
      {"x ::= a )", err("expected rule name, found RParen")},
      {"x y", err("expected Separator, found Ident(\"y\")")},
      {"x @token(9)", err("expected Separator, found SpecialToken(9)")},
      {"x [^\\t]", err("expected Separator, found CharClass { def: \"\\\\t\", negate: true }")},
      {"x ::= (a\n)", err("expected RParen, found Newline")},
      {"x", err("unexpected end of input")},
      {"x ::= (a | b", err("unexpected end of input")},
      {"", err("empty grammar")},
      {"\n# only a comment\n\n", err("empty grammar")},
      // The whole text is tokenized first.
      {"x ::= a**\ny ::= ;", err("unexpected character ';'")},
  });
}

TEST(EbnfParserTest, BoundsGroupNesting) {
  // The rule body itself takes one level, so 255 groups just fit and one more fails. Groups around
  // a single item collapse, which leaves a plain a in the output.
  std::string deep = "x ::= " + std::string(255, '(') + "a" + std::string(255, ')');
  EXPECT_EQ(outcome_of(deep), "start x;\n\nnt x ::= a;\n");
  std::string too_deep = "x ::= " + std::string(256, '(') + "a" + std::string(256, ')');
  EXPECT_EQ(outcome_of(too_deep), err("expression nesting exceeds the limit of 256 levels"));
}

TEST(EndTokenExprsTest, OneSpecialTokenPerIdInAscendingOrder) {
  std::vector<uint32_t> ids = {7, 2, 7};
  // The set sorts and removes the repeat, so the call receives 2 and 7 and has to yield one
  // expression for each in that order.
  std::set<uint32_t> unique(ids.begin(), ids.end());
  std::vector<grammar::GrammarExpr> exprs =
      compiler::pipeline::end_token_exprs(std::vector<uint32_t>(unique.begin(), unique.end()));
  // An assertion that stops the test, since the next lines index into the vector.
  ASSERT_EQ(exprs.size(), 2u);
  EXPECT_EQ(exprs[0], grammar::special_token_expr(2));
  EXPECT_EQ(exprs[1], grammar::special_token_expr(7));
  EXPECT_TRUE(compiler::pipeline::end_token_exprs({}).empty());
}

}  // namespace
}  // namespace quarvel::import::lark
