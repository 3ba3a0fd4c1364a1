/*
 * Checks that escape_meta puts a backslash before the 18 meta characters and leaves other text as
 * it is, then feeds escaped random text to the parser. The parser must give back one literal node
 * with the original bytes, which ties the escaper's character set to the escapes the parser
 * accepts.
 */
#include "platform/regex/escape.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/regex/parser.hpp"

namespace quarvel::platform::regex {
namespace {

TEST(RegexEscapeTest, EscapesExactlyTheMetaCharacters) {
  EXPECT_EQ(escape_meta(", \"a.b\": "), ", \"a\\.b\": ");
  EXPECT_EQ(escape_meta("#$&()*+-.?[\\]^{|}~"),
            "\\#\\$\\&\\(\\)\\*\\+\\-\\.\\?\\[\\\\\\]\\^\\{\\|\\}\\~");
  std::string others;
  for (int c = 0; c < 0x80; ++c) {
    if (!is_meta_character(static_cast<char>(c))) others += static_cast<char>(c);
  }
  // The string above holds 18 different characters, and this count shows that no other ASCII
  // character is treated as meta.
  EXPECT_EQ(others.size(), 128u - 18u);
  EXPECT_EQ(escape_meta(others), others);
  EXPECT_EQ(escape_meta("\xc3\xa9"), "\xc3\xa9");
}

// Escaped text parses, in both modes, to one literal of the original bytes.
TEST(RegexEscapeTest, EscapedTextParsesAsItsLiteral) {
  const char* alphabet[] = {"a", "Z", "0", ":", " ", "\"", "/", "<", "\n", "\xc3\xa9", "\xf0\x9f\x98\x80",
                            "#", "$", "&", "(", ")", "*", "+", "-", ".", "?", "[", "\\", "]", "^", "{",
                            "|", "}", "~"};
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::string text;
    // Between 1 and 12 pieces, not 0: an empty pattern parses to an Empty node, which would fail
    // the Literal check below.
    std::size_t length = 1 + rng() % 12;
    for (std::size_t k = 0; k < length; ++k) text += alphabet[rng() % std::size(alphabet)];
    for (const ParseOptions& options : {ParseOptions::schema_pattern(), ParseOptions::terminal_regex()}) {
      ParseResult result = parse_regex(escape_meta(text), options);
      ASSERT_TRUE(result.ok()) << text << ": " << result.error.display();
      ASSERT_EQ(result.tree->kind, NodeKind::Literal) << text;
      EXPECT_EQ(result.tree->literal, text);
    }
  }
}

}  // namespace
}  // namespace quarvel::platform::regex
