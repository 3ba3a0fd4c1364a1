// Pattern translation: the exact texts of the worked examples, and a
// differential test of the translated text (compiled by the lexer) against
// the schema regex matcher on random strings in their JSON forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "automata/lexer/schema_regex.hpp"
#include "import/json_schema/base_grammar.hpp"
#include "import/json_schema/json_value.hpp"
#include "import/json_schema/pattern_translation.hpp"
#include "import/json_schema/string.hpp"
#include "lexer_match_support.hpp"
#include "platform/errors.hpp"
#include "platform/regex/parser.hpp"
#include "platform/regex/utf8_ranges.hpp"

namespace quarvel::import::json_schema {
namespace {

namespace regex = platform::regex;

using testing::parsed;

// Goes through the same steps as a full translation but stops at the body: shorthand classes are
// expanded, the text is parsed, and only the body is kept. The plain-character runs that
// translate_alternation_pattern puts on unanchored sides are therefore missing, so "a{2}" gives
// just the repeated literal.
std::string body_of(const std::string& pattern) {
  return pattern_to_json_string_regex(parsed(expand_ecma_shorthand_classes(pattern)), PATTERN_MODE_VALUE).body;
}

// Only ConstraintError is turned into text; any other exception escapes and fails the test. A run
// that throws nothing yields "no error", which then shows up as an ordinary mismatch.
std::string error_of_run(const std::function<void()>& run) {
  try {
    run();
  } catch (const ConstraintError& error) {
    return error.message();
  }
  return "no error";
}

TEST(PatternTranslationTest, WorkedExamples) {
  // C is the run of characters that an unanchored side may hold, so "a" becomes C, the literal, C,
  // while "^abc$" has no C at all.
  const std::string C = "(?:" + plain_string_char_regex() + ")*";
  // Four backslashes in the source are two in the regex text, which match one backslash. A thus
  // accepts either the letter a or the six characters of its JSON escape.
  const std::string A = "(?:a|\\\\u0061)", B = "(?:b|\\\\u0062)";
  struct Case {
    std::string got, want;
  };
  // Each got is computed while the array is built, so a translation that throws ends the test
  // before any row is compared.
  const Case cases[] = {
      // The literal with its full escape, then the class as range escapes,
      // ASCII bracket and ASCII escapes.
      {body_of("^a[0-9]$"), A + "(?:(?:\\\\u0030|\\\\u003(?:1|2|3|4|5|6|7|8)|\\\\u0039)|[0-9]|\\\\u003[0-9])"},
      {body_of("a{2}"), "(?:" + A + "){2}"},
      {body_of("a{2,}"), "(?:" + A + "){2,}"},
      {body_of("a{0,1}"), "(?:" + A + ")?"},
      {body_of("a{1,}"), "(?:" + A + ")+"},
      {body_of("a{3,5}"), "(?:" + A + "){3,5}"},
      {body_of("(a)"), A},
      {body_of("[\\n]"), "(?:\\\\u000[Aa]|\\\\u000[Aa]|\\\\n)"},
      {body_of("[\\x{1F600}]"), "\\xf0\\x9f\\x98\\x80"},
      {body_of("\\x{1F600}"), "\\xf0\\x9f\\x98\\x80"},
      {body_of("é"), "(?:\\xc3\\xa9|\\\\u00[Ee]9)"},
      {body_of("[^\\s\\S]"), "[^\\s\\S]"},
      {translate_alternation_pattern("^abc$", 0), A + B + "(?:c|\\\\u0063)"},
      {translate_alternation_pattern("a", 0), C + "(?:" + A + ")" + C},
      {translate_alternation_pattern("^a|^b", 0), "(?:(?:" + A + "|" + B + "))" + C},
      {translate_alternation_pattern("^a|b$", 0), "(?:(?:" + A + ")" + C + "|" + C + "(?:" + B + "))"},
      {translate_alternation_pattern("((^a$))", 0), A},
      {translate_alternation_pattern("", 0), C + "(?:)" + C},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  const std::string dot = body_of(".");
  // The size and a four-character window at offset 234 stand in for the whole text. The window
  // holds a quote, a slash and two backslashes, and an insertion or removal before it shifts it.
  EXPECT_EQ(dot.size(), 344u);
  EXPECT_EQ(dot.substr(234, 4), "\"/\\\\");
  // [^a]: per range its UTF-8 sequences and escapes, then the bracket, the
  // ASCII escapes, the written forms, and the broad text last.
  const std::string not_a = body_of("[^a]");
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(not_a.rfind("(?:(?:\\\\u0000|", 0), 0u);
  // The sought text spans the join of two parts, so it proves the ASCII bracket comes directly
  // before the ASCII escapes.
  EXPECT_NE(not_a.find("|[ -!\\#-\\[\\]-`b-\\~]|\\\\u00(?:"), std::string::npos);
  // Counted from the end, so the length of the earlier parts does not matter. After lead byte C2
  // the continuation bytes 85 and A0 are left out: U+0085 and U+00A0 are not in this broad text.
  EXPECT_EQ(not_a.substr(not_a.size() - 434, 38), "|(?:\\xC2[\\x80-\\x84\\x86-\\x9F\\xA1-\\xBF]|");
  EXPECT_EQ(error_of_run([] { body_of("\\bx"); }), "unsupported zero-width assertion in string pattern: WordUnicode");
  // A text anchor inside a branch holds only where the items beyond it are
  // empty: a$b matches nothing (not "ab"), ^$[a-z]*$ only the empty text and
  // x*^a what ^a matches. One inside a group, or beside another assertion,
  // is refused.
  const Case inner[] = {
      {body_of("a^b"), "[^\\s\\S]"},
      {body_of("a$b"), "[^\\s\\S]"},
      {body_of("a+$[a-z]"), "[^\\s\\S]"},
      {translate_alternation_pattern("^$[a-z]*$", 0), ""},
      {translate_alternation_pattern("x*^a", 0), "(?:" + A + ")" + C},
      {translate_alternation_pattern("a$(b)?", 0), C + "(?:" + A + ")"},
      {translate_alternation_pattern("^a|b$c", 0), "(?:(?:" + A + ")" + C + "|[^\\s\\S])"},
  };
  for (const auto& c : inner) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(error_of_run([] { body_of("x(^a)"); }), "unsupported zero-width assertion in string pattern: Start");
  EXPECT_EQ(error_of_run([] { body_of("(a|$)b"); }), "unsupported zero-width assertion in string pattern: End");
  EXPECT_EQ(error_of_run([] { body_of("a$^b"); }), "unsupported zero-width assertion in string pattern: End");
  EXPECT_EQ(error_of_run([] { translate_alternation_pattern("(a", 0); }).rfind("invalid string pattern \"(a\": ", 0), 0u);
  // The message quotes [0-9]( and not \\d(, because shorthand expansion runs before the parser
  // sees the pattern.
  EXPECT_EQ(error_of_run([] { translate_alternation_pattern("\\d(", 0); }).rfind("invalid string pattern \"[0-9](\": ", 0), 0u);
  // The byte FF occurs nowhere in valid UTF-8. The literal node is built by hand, so the check on
  // literals is reached without the pattern parser.
  EXPECT_EQ(error_of_run([] { translate_string_pattern(regex::make_literal("\xFF"), 0); })
                .rfind("string pattern literal is not valid UTF-8 after parsing: ", 0),
            0u);
}

struct Matcher : testing::WholeTokenMatcher {
  explicit Matcher(const std::string& text) : WholeTokenMatcher(grammar::regex_expr(text)) {}
};

// Four bytes hold the longest UTF-8 sequence, as for U+1F600. The buffer has no terminator, so the
// length must be passed to the string.
std::string utf8(char32_t ch) {
  std::uint8_t bytes[4];
  std::size_t n = regex::encode_utf8(static_cast<std::uint32_t>(ch), bytes);
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// Cuts the first and last character, the quotes, off the JSON text, since the translated patterns
// describe only what stands between them.
std::string written_form(char32_t ch) {
  std::string text = json_string_text(utf8(ch));
  return text.substr(1, text.size() - 2);
}

// Needs ch at or below 0xFFFF, which both uses below check first: 0x1F600 would print five hex
// digits, and a JSON escape has four. Six characters and the terminator fit the buffer.
std::string unicode_escape(char32_t ch, bool upper) {
  char text[8];
  std::snprintf(text, sizeof text, upper ? "\\u%04X" : "\\u%04x", static_cast<unsigned>(ch));
  return text;
}

// Pattern literals offer no backslash-u form for these; classes do.
bool literal_escape_offered(char32_t ch) { return ch >= 0x20 && ch != '"' && ch != '\\' && ch <= 0xFFFF; }

TEST(PatternTranslationTest, TranslationAcceptsExactlyTheMatchingStrings) {
  const char* patterns[] = {
      "abc",          "^abc$",       "^a",          "c$",          "a|b",         "^a|b$",       "^(ab|c)+$",
      "[a-c]x?",      "^[^a]*$",     "^[0-9]{2,3}$", "^\\d+$",     "\\w\\w",      "\\s",         "^\\S\\S$",
      "^.*é.*$",      "é|€",         "[é-ü]",       "😀",          "^[^\\n]+$",   "^.$",         "\\.",
      "\\\\",         "\"",          "/",           "^(?:a|b){1,2}$", "(?i)AB",   "^\\D$",       "^[^\\w]+$",
      "",             "[\\x00-\\x1f]", "^\\t",       "^\\u00e9$",   "^[ -~]*$",    "^(a|)+b?$",   "x{0}y",
  };
  // Mixes characters JSON must escape (quote, backslash, controls) with UTF-8 lengths of one to
  // four bytes, and has U+00A0 and U+2028 for the whitespace classes.
  const std::vector<char32_t> alphabet = {'a', 'b', 'c', 'x', 'y', 'A', 'B', '0', '5', '_', ' ', '.', '"', '\\',
                                          '/', '\n', '\t', 0x01, 0xE9, 0xFC, 0x20AC, 0x1F600, 0x2028, 0xA0};
  // The fixed seed and plain remainders give the same strings on each run, so a failure can be
  // repeated.
  std::mt19937 rng(27);
  for (const char* pattern : patterns) {
    // The translation expands shorthand classes itself, but the oracle is handed the expanded
    // text, so both sides read \\d as [0-9].
    const std::string expanded = expand_ecma_shorthand_classes(pattern);
    Matcher matcher(translate_alternation_pattern(pattern, PATTERN_MODE_VALUE));
    auto oracle = automata::lexer::compile_schema_regex(expanded);
    // An assertion that stops the test, because the compiled regex is dereferenced in the loop
    // below.
    ASSERT_TRUE(oracle.ok()) << pattern;
    for (int round = 0; round < 150; ++round) {
      std::u32string s;
      // Lengths run from 0 to 5, so the empty string turns up too.
      const int length = static_cast<int>(rng() % 6);
      for (int i = 0; i < length; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
      // Four spellings of one string: raw is the decoded value for the oracle, the other three are
      // JSON string bodies for the matcher.
      std::string raw, writer, escaped, hostile;
      for (char32_t ch : s) {
        raw += utf8(ch);
        writer += written_form(ch);
        escaped += literal_escape_offered(ch) && rng() % 2 ? unicode_escape(ch, rng() % 2) : written_form(ch);
        // Escapes may also replace quotes, backslashes and controls here. A literal offers no such
        // form, so a matching string may be refused in this spelling, and only refusal of
        // non-matching strings is checked.
        hostile += ch <= 0xFFFF && rng() % 2 ? unicode_escape(ch, rng() % 2) : written_form(ch);
      }
      const bool match = automata::lexer::schema_regex_is_match(*oracle.regex, raw);
      EXPECT_EQ(matcher.accepts(writer), match) << pattern << " on " << writer;
      EXPECT_EQ(matcher.accepts(escaped), match) << pattern << " on " << escaped;
      // Every form of a non-matching string is refused.
      if (!match) EXPECT_FALSE(matcher.accepts(hostile)) << pattern << " on " << hostile;
    }
  }
}

}  // namespace
}  // namespace quarvel::import::json_schema
