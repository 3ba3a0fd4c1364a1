/*
 * Runs the Lark tokenizer over short texts and compares the rendered tokens, or the error message,
 * with an expected string. A single helper does the rendering, so the accepted forms and the
 * lexical errors share one table layout. The later tests settle which of two errors is reported
 * and how an absent token is printed.
 */
#include "import/lark/lark_lexer.hpp"

#include <gtest/gtest.h>

#include "platform/errors.hpp"

namespace quarvel::import::lark {
namespace {

// The renderings of the tokens, space separated, or "error: " + message.
std::string tokens_of(const std::string& text) {
  try {
    std::string out;
    for (const auto& token : tokenize_lark(text)) {
      // The separator goes in only once something has been written, so a text without tokens
      // renders as an empty string.
      if (!out.empty()) out += " ";
      out += render_lark_token(token);
    }
    return out;
  } catch (const ConstraintError& error) {
    // The message alone would not show the category, so every lexical error is also required to be
    // a grammar parse error.
    EXPECT_EQ(error.kind(), ConstraintErrorKind::GrammarParse);
    return "error: " + error.message();
  }
}

struct LexCase {
  std::string text;
  std::string tokens;
};

TEST(LarkLexerTest, TokenizesTheAcceptedForms) {
  // A % line other than exactly %ignore yields no tokens of its own, but its line feed still gives
  // a Newline. A lone carriage return gives none. In these rows a name containing a lowercase
  // letter is an Ident and other names are Terminals, the single underscore included. A regex
  // keeps its backslash before a slash, and a letter after the closing slash becomes a separate
  // Ident.
  const LexCase cases[] = {
      {"%ignore WS\n", "PercentIgnore Terminal(\"WS\") Newline"},
      {"%ignored x\n%import common.WS\n%ignore_", "Newline Newline"},
      {"%ignore", "PercentIgnore"},
      {"a: b # c: d\n", "Ident(\"a\") Colon Ident(\"b\") Newline"},
      {"a: b // c\n", "Ident(\"a\") Colon Ident(\"b\") Newline"},
      {"# only", ""},
      {"a: b\r\nc\r\n", "Ident(\"a\") Colon Ident(\"b\") Newline Ident(\"c\") Newline"},
      {"a\rb\r", "Ident(\"a\") Ident(\"b\")"},
      {"-> ( ) [ ] | * + ? : . ~ , !", "Arrow LParen RParen LBracket RBracket Pipe Star Plus Question Colon Dot Tilde "
                                       "Comma Bang"},
      {"@token(4294967295) @token(0)", "SpecialToken(4294967295) SpecialToken(0)"},
      {"/a\\/b/", "Regex(\"a\\\\/b\")"},
      {"/x\ny/i", "Regex(\"x\\ny\") Ident(\"i\")"},
      {"\"ab\"c", "Literal(\"ab\") Ident(\"c\")"},
      {"_ FOO_1 _X foo Foo _x", "Terminal(\"_\") Terminal(\"FOO_1\") Terminal(\"_X\") Ident(\"foo\") Ident(\"Foo\") "
                                "Ident(\"_x\")"},
      {"12ab 18446744073709551615", "Number(12) Ident(\"ab\") Number(18446744073709551615)"},
      // Escapes: unknown ones keep the backslash; \x and raw non-ASCII bytes
      // become characters below U+0100.
      {"\"\\q\" \"\\x41\" \"\\xe9\" \"\xC3\xA9\"", "Literal(\"\\\\q\") Literal(\"A\") Literal(\"\xC3\xA9\") "
                                                  "Literal(\"\xC3\x83\xC2\xA9\")"},
      {"\"\\\\\\n\\r\\t\\x00\\x80\\xa0\\xAD\"", "Literal(\"\\\\\\n\\r\\t\\0\\u{80}\\u{a0}\\u{ad}\")"},
      {"'a\"b' \"a'b\" '\\\"\\'' \"\\\"\\'\"", "Literal(\"a\\\"b\") Literal(\"a'b\") Literal(\"\\\"'\") "
                                            "Literal(\"\\\"'\")"},
      {"\"multi\nline\"", "Literal(\"multi\\nline\")"},
      {"/\xC3\xA9/", "Regex(\"\xC3\x83\xC2\xA9\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
}

TEST(LarkLexerTest, ReportsEveryLexicalError) {
  // Positions count from zero: in start{x} the brace is at 5. A \x escape takes the next two
  // characters whatever they are, so in "\x4" the closing quote is reported as the second digit.
  // The token id 99999999999 fails for its size before the absent parenthesis is noticed.
  const LexCase cases[] = {
      {"a - > b", "error: unexpected '-'"},
      {"a -", "error: unexpected '-'"},
      {"/abc", "error: unterminated regex"},
      {"/abc\\", "error: unterminated regex"},
      {"/", "error: unterminated regex"},
      {"@token(4294967296)", "error: special LLM token id does not fit in u32"},
      {"@token(99999999999", "error: special LLM token id does not fit in u32"},
      {"@token()", "error: expected @token(<token-id>)"},
      {"@token(12", "error: expected @token(<token-id>)"},
      {"@token(12]", "error: expected @token(<token-id>)"},
      {"@tok", "error: expected @token(<token-id>)"},
      {"@other(1)", "error: expected @token(<token-id>)"},
      {"start{x}: a", "error: unexpected character '{' at position 5"},
      {"a: b = c", "error: unexpected character '=' at position 5"},
      {"a: \xE9", "error: unexpected character '\xC3\xA9' at position 3"},
      {"\"abc", "error: unterminated string"},
      {"'abc\"", "error: unterminated string"},
      {"\"abc\\", "error: unterminated escape"},
      {"\"\\x4", "error: unterminated \\x escape"},
      {"\"\\x", "error: unterminated \\x escape"},
      {"\"\\xg1\"", "error: invalid \\x escape: \\xg1"},
      {"\"\\x4\"", "error: invalid \\x escape: \\x4\""},
      {"\"\\x+f\"", "error: invalid \\x escape: \\x+f"},
      {"\"\\x\xC3\xA9\"", "error: invalid \\x escape: \\x\xC3\x83\xC2\xA9"},
      {"a ~ 18446744073709551616", "error: number does not fit in u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
}

TEST(LarkLexerTest, TheFirstErrorOfTheWholeTextWins) {
  // The dash comes before the open string, so it is reported first.
  EXPECT_EQ(tokens_of("a: - \"abc"), "error: unexpected '-'");
  // Strings may run across line feeds, so this one swallows the dash on the second line and the
  // only error left is the missing quote.
  EXPECT_EQ(tokens_of("a: \"abc\n- b"), "error: unterminated string");
}

TEST(LarkLexerTest, RendersOptionalTokens) {
  // A Colon renders by its kind alone, so the text stays empty and the number zero.
  LarkToken colon{LarkTokenKind::Colon, {}, 0};
  // A null pointer stands for the end of the input here and must render rather than be
  // dereferenced.
  EXPECT_EQ(render_optional_lark_token(nullptr), "None");
  EXPECT_EQ(render_optional_lark_token(&colon), "Some(Colon)");
}

}  // namespace
}  // namespace quarvel::import::lark
