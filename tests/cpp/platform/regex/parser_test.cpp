/*
 * Pins what parse_regex builds and what it refuses. Tables pair a pattern with its printed tree in
 * Unicode mode and in byte mode, while the options set the starting flags that a pattern can still
 * change inline. Large shorthand classes are probed by code point instead of being printed.
 * Refusals are compared by message and byte offset, and the last test finds the exact edge of the
 * nesting limit.
 */
#include "platform/regex/parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarvel::platform::regex {
namespace {

// Folds both outcomes into one string, so a pattern that is refused by mistake fails its table row
// with the parser's own message in the output.
std::string parse_debug(std::string_view pattern, ParseOptions options = {}) {
  ParseResult result = parse_regex(pattern, options);
  if (!result.ok()) return "error: " + result.error.display();
  return debug_string(*result.tree);
}

// The expected text is debug_string's notation: Rep{2,5} gives the bounds, with the upper one left
// out when there is none, and a following ? marks a lazy repetition. Class ranges are hexadecimal,
// and a leading b marks a class of bytes instead of code points.
struct TreeCase {
  const char* pattern;
  const char* expected;
};

// Every node kind and every flag, in Unicode mode (the default settings).
TEST(RegexParserTest, TreesInUnicodeMode) {
  // Some rows show scope. In "a(?i)b|c" the flag set midway through the first branch still holds
  // in the second, so c becomes [43 63], while in "(?i:a)b" it ends with its group and b stays a
  // literal. Non-capturing groups leave no node, which lets "(?:a(?:bc))d" become the single
  // literal "abcd". Case folding follows Unicode: k also brings in U+212A, but with Unicode off it
  // stays at 4b and 6b.
  const TreeCase cases[] = {
      {"", "Empty"},
      {"abc", "\"abc\""},
      {"a|b", "Alt(\"a\", \"b\")"},
      {"a|", "Alt(\"a\", Empty)"},
      {"|", "Alt(Empty, Empty)"},
      {"ab*", "Cat(\"a\", Rep{0,}(\"b\"))"},
      {"(ab)+?", "Rep{1,}?(Cap(\"ab\"))"},
      {"(?:ab){2}", "Rep{2,2}(\"ab\")"},
      {"a{2,}b{3,5}c??", "Cat(Rep{2,}(\"a\"), Rep{3,5}(\"b\"), Rep{0,1}?(\"c\"))"},
      {"x{0}", "Rep{0,0}(\"x\")"},
      {"(?:a(?:bc))d", "\"abcd\""},
      {"a(?:b|c)|d", "Alt(Cat(\"a\", Alt(\"b\", \"c\")), \"d\")"},
      {"a|(?:b|c)", "Alt(\"a\", \"b\", \"c\")"},
      {"(?P<x>a)(?<y>b)()", "Cat(Cap(\"a\"), Cap(\"b\"), Cap(Empty))"},
      {"(?:)", "Empty"},
      {"(ab|c){0,100}", "Rep{0,100}(Cap(Alt(\"ab\", \"c\")))"},
      {"^a$", "Cat(Look(Start), \"a\", Look(End))"},
      {"\\A\\z", "Cat(Look(Start), Look(End))"},
      {"(?m)^a$", "Cat(Look(StartLF), \"a\", Look(EndLF))"},
      {"(?mR)^$", "Cat(Look(StartCRLF), Look(EndCRLF))"},
      {"\\b\\B", "Cat(Look(WordUnicode), Look(WordUnicodeNegate))"},
      {"\\<\\>\\b{start}\\b{end}\\b{start-half}\\b{end-half}",
       "Cat(Look(WordStartUnicode), Look(WordEndUnicode), Look(WordStartUnicode), "
       "Look(WordEndUnicode), Look(WordStartHalfUnicode), Look(WordEndHalfUnicode))"},
      {"(?-u:\\b\\B\\<\\>\\b{start-half}\\b{end-half})",
       "Cat(Look(WordAscii), Look(WordAsciiNegate), Look(WordStartAscii), Look(WordEndAscii), "
       "Look(WordStartHalfAscii), Look(WordEndHalfAscii))"},
      // Classes, canonical shapes.
      {".", "[0-9 b-10ffff]"},
      {"(?s).", "[0-10ffff]"},
      {"(?R).", "[0-9 b-c e-10ffff]"},
      {"[^a]", "[0-60 62-d7ff e000-10ffff]"},
      {"[a-cx]", "[61-63 78]"},
      {"[]a]", "[5d 61]"},
      {"[-a-]", "[2d 61]"},
      {"[a\\-z]", "[2d 61 7a]"},
      {"[\\s\\S]", "[0-d7ff e000-10ffff]"},
      {"[^\\s\\S]", "[]"},
      {"\\s", "[9-d 20 85 a0 1680 2000-200a 2028-2029 202f 205f 3000]"},
      {"\\S",
       "[0-8 e-1f 21-84 86-9f a1-167f 1681-1fff 200b-2027 202a-202e 2030-205e 2060-2fff "
       "3001-d7ff e000-10ffff]"},
      {"[\\x{80}-\\x{10FFFF}]", "[80-10ffff]"},
      {"[\\x{D7FF}\\x{E000}]", "[d7ff e000]"},
      // Case-insensitive: literals with case variants become classes.
      {"(?i)a", "[41 61]"},
      {"(?i)k", "[4b 6b 212a]"},
      {"(?i)s", "[53 73 17f]"},
      {"(?i)ab1", "Cat([41 61], [42 62], \"1\")"},
      {"(?i)[a-c]", "[41-43 61-63]"},
      {"(?i)[^a]", "[0-40 42-60 62-d7ff e000-10ffff]"},
      {"a(?i)b|c", "Alt(Cat(\"a\", [42 62]), [43 63])"},
      {"(?i:a)b", "Cat([41 61], \"b\")"},
      {"(?i)\\x{3a3}", "[3a3 3c2-3c3]"},
      // Escapes.
      {"\\xe9", "\"\\xc3\\xa9\""},
      {"\\u00e9\\x{1F600}\\U0001F600\\u{41}", "\"\\xc3\\xa9\\xf0\\x9f\\x98\\x80\\xf0\\x9f\\x98\\x80A\""},
      {"\\\\\\.\\#\\&\\-\\~\\ \\/", "\"\\\\.#&-~ /\""},
      {"\\t\\n\\r\\f\\v\\a", "\"\\x09\\x0a\\x0d\\x0c\\x0b\\x07\""},
      {"a]}", "\"a]}\""},
      {"é", "\"\\xc3\\xa9\""},
      // Flags: Unicode off inside a Unicode pattern.
      {"(?-u)\\xe9", "\"\\xe9\""},
      {"(?-u)é", "\"\\xc3\\xa9\""},
      {"(?-u).", "b[0-9 b-ff]"},
      {"(?-u)[^a]", "b[0-60 62-ff]"},
      {"(?-u)[^\\s\\S]", "b[]"},
      {"(?-u)\\s\\d", "Cat(b[9-d 20], b[30-39])"},
      {"(?-u)\\w", "b[30-39 41-5a 5f 61-7a]"},
      {"(?-u)\\W", "b[0-2f 3a-40 5b-5e 60 7b-ff]"},
      {"(?i-u)k", "b[4b 6b]"},
  };
  for (const TreeCase& c : cases) {
    EXPECT_EQ(parse_debug(c.pattern), c.expected) << "pattern: " << c.pattern;
  }
}

// The dialect of the grammar's Regex terminal texts.
TEST(RegexParserTest, TreesInByteMode) {
  // Here \xE0 is the raw byte e0, where Unicode mode would encode that code point as two bytes. A
  // literal é in the pattern still contributes its UTF-8 bytes, so "é\xff" is the three bytes c3
  // a9 ff. The row with (?u) shows that a pattern can switch back to code points.
  const TreeCase cases[] = {
      {"(?:[\\x20-\\x21]|\\xE0[\\xA0-\\xBF])", "Alt(b[20-21], Cat(\"\\xe0\", b[a0-bf]))"},
      {"\\xC2[\\x80-\\xBF]{2}", "Cat(\"\\xc2\", Rep{2,2}(b[80-bf]))"},
      {"[\\xE1-\\xEC\\xEE-\\xEF][\\x80-\\xBF]{2}", "Cat(b[e1-ec ee-ef], Rep{2,2}(b[80-bf]))"},
      {"\\\\[\"/\\\\bfrt]", "Cat(\"\\\\\", b[22 2f 5c 62 66 72 74])"},
      {"\\\\u(?:[0-9A-Fa-f]{0,3})?$",
       "Cat(\"\\\\u\", Rep{0,1}(Rep{0,3}(b[30-39 41-46 61-66])), Look(End))"},
      {"é\\xff", "\"\\xc3\\xa9\\xff\""},
      {"[^\\s\\S]", "b[]"},
      {".", "b[0-9 b-ff]"},
      {"\\d+", "Rep{1,}(b[30-39])"},
      {"(?u)[^a]", "[0-60 62-d7ff e000-10ffff]"},
      {"(?i)a\\x41", "Cat(b[41 61], b[41 61])"},
      {"a{3}|(b)*", "Alt(Rep{3,3}(\"a\"), Rep{0,}(Cap(\"b\")))"},
  };
  for (const TreeCase& c : cases) {
    EXPECT_EQ(parse_debug(c.pattern, ParseOptions::terminal_regex()), c.expected)
        << "pattern: " << c.pattern;
  }
}

TEST(RegexParserTest, OptionsSetTheInitialFlags) {
  ParseOptions options;
  options.case_insensitive = true;
  options.multi_line = true;
  // Together with multi_line this selects the CRLF forms of the line anchors; without multi_line,
  // ^ and $ stay plain Start and End.
  options.crlf = true;
  options.dot_matches_new_line = true;
  EXPECT_EQ(parse_debug("^a.$", options), "Cat(Look(StartCRLF), [41 61], [0-10ffff], Look(EndCRLF))");
  // The inline group clears the four flags set above, so the result is that of default options:
  // plain anchors, a literal "a" and a dot without the newline.
  EXPECT_EQ(parse_debug("(?-imRs)^a.$", options), "Cat(Look(Start), \"a\", [0-9 b-10ffff], Look(End))");
}

TEST(RegexParserTest, UnicodeShorthandClasses) {
  ParseResult digit = parse_regex("\\d");
  ASSERT_TRUE(digit.ok());
  const CharClass& d = digit.tree->char_class;
  // A size check must come first, since the lines below index into the ranges.
  ASSERT_GE(d.ranges.size(), 10u);
  // The ranges are in ascending order, so the ASCII digits come first and the Arabic-Indic digits
  // at 0x660 second.
  EXPECT_EQ(d.ranges[0], (ClassRange{'0', '9'}));
  EXPECT_EQ(d.ranges[1], (ClassRange{0x660, 0x669}));
  EXPECT_TRUE(class_contains(d, 0x1D7CE));
  EXPECT_FALSE(class_contains(d, 0xB2));  // superscript two is No, not Nd

  ParseResult non_digit = parse_regex("\\D");
  ASSERT_TRUE(non_digit.ok());
  for (std::uint32_t probe : {0x41u, 0x5Fu, 0x2Du, 0x3C0u, 0x4E2Du, 0x1F600u}) {
    EXPECT_TRUE(class_contains(non_digit.tree->char_class, probe)) << probe;
  }
  for (std::uint32_t probe : {0x30u, 0x31u, 0x39u, 0x660u}) {
    EXPECT_FALSE(class_contains(non_digit.tree->char_class, probe)) << probe;
  }

  ParseResult word = parse_regex("\\w");
  ASSERT_TRUE(word.ok());
  // Beyond letters and the underscore, a word character may be a combining mark (0x300), a circled
  // letter (0x24B6), the zero width non-joiner (0x200C) or a runic number letter (0x16EE).
  for (std::uint32_t probe : {0x41u, 0x5Fu, 0x3C0u, 0x4E2Du, 0x300u, 0x24B6u, 0x200Cu, 0x16EEu}) {
    EXPECT_TRUE(class_contains(word.tree->char_class, probe)) << probe;
  }
  for (std::uint32_t probe : {0x2Du, 0x2Fu, 0x20u, 0x1F600u, 0xB2u}) {
    EXPECT_FALSE(class_contains(word.tree->char_class, probe)) << probe;
  }

  // Each complement is exactly the scalar values the class leaves out.
  for (const char* pair : {"d", "s", "w"}) {
    std::string lower = std::string("\\") + pair;
    // ASCII capitals lie 32 below their small letters: 'd' is 100 and 'D' is 68.
    std::string upper = std::string("\\") + static_cast<char>(pair[0] - 32);
    ParseResult a = parse_regex(lower), b = parse_regex(upper);
    ASSERT_TRUE(a.ok() && b.ok());
    // Each value below 0x3100 is tested, where the classes change often; above that a step of 97
    // samples the range and keeps the loop short.
    for (std::uint32_t c = 0; c <= 0x10FFFF; c += (c < 0x3100 ? 1 : 97)) {
      // Surrogates belong to neither the class nor its complement, so the inequality below would
      // fail for them.
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      // Unequal answers mean that exactly one of the two classes holds the character, which rules
      // out both gaps and overlaps.
      EXPECT_NE(class_contains(a.tree->char_class, c), class_contains(b.tree->char_class, c))
          << lower << " " << c;
    }
  }
}

struct RefusalCase {
  std::string pattern;
  const char* display;
};

TEST(RegexParserTest, RefusalsHaveClearMessages) {
  // Offsets count bytes from 0 and point at the part at fault, which need not be the end of the
  // input. In "(?<a>x)(?<a>y)" the first group takes 7 bytes and "(?<" three more, so the repeated
  // name is at 10. "[]" is an unclosed class because a ] placed first is an ordinary member. In
  // "(?i)*" the flag group is no operand for the star. The last two rows are an encoded surrogate
  // and an overlong form, which UTF-8 forbids.
  const RefusalCase cases[] = {
      {"(", "unclosed group at byte 0"},
      {"a(b", "unclosed group at byte 1"},
      {"a)", "unopened group: ) without a matching ( at byte 1"},
      {"[a", "unclosed class at byte 0"},
      {"[]", "unclosed class at byte 0"},
      {"*a", "repetition operator missing expression at byte 0"},
      {"a|*", "repetition operator missing expression at byte 2"},
      {"(?i)*", "repetition operator missing expression at byte 4"},
      {"a**",
       "repetition operator follows another repetition (possessive and stacked repetitions are not "
       "supported) at byte 2"},
      {"a{2}+",
       "repetition operator follows another repetition (possessive and stacked repetitions are not "
       "supported) at byte 4"},
      {"a{3,2}", "invalid repetition range: minimum exceeds maximum at byte 1"},
      {"a{99999999999}", "repetition count does not fit 32 bits at byte 2"},
      {"a{x}", "unescaped { that does not start a counted repetition; write \\{ for a literal brace at byte 1"},
      {"a{,3}", "unescaped { that does not start a counted repetition; write \\{ for a literal brace at byte 1"},
      {"a{", "unescaped { that does not start a counted repetition; write \\{ for a literal brace at byte 1"},
      {"(?=a)", "look-around assertions are not supported at byte 0"},
      {"x(?!a)", "look-around assertions are not supported at byte 1"},
      {"(?<=a)", "look-around assertions are not supported at byte 0"},
      {"(?<!a)", "look-around assertions are not supported at byte 0"},
      {"(a)\\1", "back-references are not supported at byte 3"},
      {"\\k<a>", "back-references are not supported at byte 0"},
      {"(?P=a)", "back-references are not supported at byte 0"},
      {"(?>a)", "atomic groups are not supported at byte 0"},
      {"(?#x)", "comment groups are not supported at byte 0"},
      {"(?x)", "unsupported flag 'x' at byte 2"},
      {"(?)", "empty flag group at byte 0"},
      {"(?i-)", "dangling - in flag group at byte 4"},
      {"(?i", "unclosed group at byte 0"},
      {"\\p{L}", "Unicode property classes (\\p, \\P) are not supported at byte 0"},
      {"[\\P{L}]", "Unicode property classes (\\p, \\P) are not supported at byte 1"},
      {"\\q", "unrecognized escape sequence \\q at byte 0"},
      {"\\0", "octal escapes are not supported; write \\x00 at byte 0"},
      {"a\\", "incomplete escape sequence at end of pattern at byte 1"},
      {"\\xZZ", "invalid hexadecimal escape at byte 0"},
      {"\\x{}", "invalid hexadecimal escape at byte 0"},
      {"\\u12", "invalid hexadecimal escape at byte 0"},
      {"\\x{110000}", "escape beyond U+10FFFF at byte 0"},
      {"\\uD800", "escape denotes a surrogate code point at byte 0"},
      {"(?-u)\\x{100}", "escape above \\xFF with Unicode off at byte 5"},
      {"(?-u)[é]", "non-ASCII character in a class with Unicode off; write its bytes as \\xHH escapes at byte 6"},
      {"[z-a]", "invalid class range: start exceeds end at byte 1"},
      {"[a-\\d]", "class range endpoint must be a single character at byte 1"},
      {"[[a]]", "unescaped [ inside a class; write \\[ at byte 1"},
      {"[a&&b]", "class set operations (&&, ~~) are not supported at byte 2"},
      {"[\\b]", "assertion escape inside a class at byte 1"},
      {"\\b{foo}", "unknown word-boundary assertion \\b{foo} at byte 0"},
      {"\\b{start", "unclosed \\b{...} word-boundary assertion at byte 2"},
      {"(?<1a>x)", "invalid capture group name at byte 3"},
      {"(?<>x)", "empty capture group name at byte 3"},
      {"(?<a>x)(?<a>y)", "duplicate capture group name at byte 10"},
      {"a\xff", "pattern is not valid UTF-8 at byte 1"},
      {"\xed\xa0\x80", "pattern is not valid UTF-8 at byte 0"},
      {"\xc0\xaf", "pattern is not valid UTF-8 at byte 0"},
  };
  for (const RefusalCase& c : cases) {
    ParseResult result = parse_regex(c.pattern);
    // A fatal check, because the error read below has meaning only when the parse failed.
    ASSERT_FALSE(result.ok()) << "pattern: " << c.pattern;
    EXPECT_EQ(result.error.display(), c.display) << "pattern: " << c.pattern;
  }
}

// Builds depth capture groups around inner, so the opening parenthesis of group n, counted from 1,
// is at byte n - 1.
std::string nested(std::size_t depth, std::string_view inner) {
  return std::string(depth, '(') + std::string(inner) + std::string(depth, ')');
}

TEST(RegexParserTest, NestingLimitCountsGroupsAndRepetitions) {
  EXPECT_TRUE(parse_regex(nested(250, "a")).ok());
  // The star takes one level like a group does: 249 + 1 = 250, just within the limit.
  EXPECT_TRUE(parse_regex(nested(249, "a*")).ok());
  // The 251st parenthesis is the one refused, and it stands at byte 250.
  EXPECT_EQ(parse_regex(nested(251, "a")).error.display(), "nesting limit of 250 exceeded at byte 250");
  // With 250 groups the star makes level 251. The error names byte 0, the start of the outermost
  // group, and not the star at byte 251.
  EXPECT_EQ(parse_regex(nested(250, "a*")).error.display(), "nesting limit of 250 exceeded at byte 0");
  // A non-capturing group leaves no node in the tree but still uses a level, so this is 1 + 250.
  EXPECT_FALSE(parse_regex("(?:" + nested(250, "a") + ")").ok());
  std::string reps;
  // Each round wraps the previous text in one more group and star, giving 300 nested repetitions,
  // well over the limit.
  for (int i = 0; i < 300; ++i) reps = "(?:" + reps + "a)*";
  EXPECT_FALSE(parse_regex(reps).ok());
  // Far deeper than any stack would allow: refused at once.
  EXPECT_FALSE(parse_regex(std::string(1000000, '(')).ok());
  ParseOptions small;
  // A limit of 2 has room for one group and one star; the second group in the last pattern makes
  // three levels.
  small.nest_limit = 2;
  EXPECT_TRUE(parse_regex("(a)*", small).ok());
  EXPECT_FALSE(parse_regex("((a))*", small).ok());
}

}  // namespace
}  // namespace quarvel::platform::regex
