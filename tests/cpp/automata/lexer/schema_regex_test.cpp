/*
 * Checks the schema regex matcher against a table of pattern and text pairs, against patterns
 * around the size limit, and against a slow reference matcher on random syntax trees. For the
 * random part a tree is built and compiled directly, then each answer is compared with
 * Reference::search on the same tree and text. Generator and reference both work on code points
 * from kUnitAlphabet; only the compiled regex sees UTF-8. A character added to that alphabet must
 * therefore also be handled by literal_units and Reference::word.
 */
#include "automata/lexer/schema_regex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/regex/parse_tree.hpp"
#include "platform/regex/utf8_ranges.hpp"

namespace quarvel::automata::lexer {
namespace {

namespace rx = platform::regex;
using rx::LookKind;
using rx::Node;
using rx::NodeKind;

// A refused pattern is recorded as a failure besides returning false, so a row that expects false
// cannot pass merely because its pattern did not compile.
bool matches(std::string_view pattern, std::string_view text) {
  SchemaRegexResult compiled = compile_schema_regex(pattern);
  if (!compiled.ok()) {
    ADD_FAILURE() << pattern << " refused: " << compiled.error;
    return false;
  }
  return schema_regex_is_match(*compiled.regex, text);
}

TEST(LexerSchemaRegex, SearchTable) {
  struct Case {
    const char* pattern;
    const char* text;
    bool expected;
  };
  // The search is unanchored: "a" is found inside "xay", and a pattern needs ^ and $ to cover the
  // whole text. In x|^y the anchor belongs to the second branch only, so "zy" does not match.
  const Case cases[] = {
      {"a", "xay", true},          {"a", "", false},            {"", "", true},
      {"", "abc", true},           {"^a", "ba", false},         {"^a", "ab", true},
      {"a$", "ba", true},          {"a$", "ab", false},         {"^$", "", true},
      {"x|^y", "zy", false},       {"x|^y", "yz", true},        {"(?m)^b", "a\nb", true},
      {"^b", "a\nb", false},       {"(?m)a$", "a\nb", true},    {"a$", "a\nb", false},
      {"\\bfoo\\b", "a foo.", true}, {"\\bfoo\\b", "afoo", false}, {"\\Bo", "foo", true},
      {"\\Bf", "foo", false},      {"é+", "café", true},        {"^.$", "é", true},
      {"^..$", "é", false},        {"(?i)ABC", "xabcx", true},  {"(?i)straße", "STRAßE", true},
      {"\\d", "\xd9\xa3", true},   {"[^a]", "a", false},        {"[^a]", "é", true},
      {"^a{2,3}b", "aab", true},   {"^a{2,3}$", "aaaa", false}, {"(a*)*b", "aaaa", false},
      {"(a*)*b", "aab", true},     {"(?:|a)+$", "b", true},     {"^[0-9]{3}-[0-9]{4}$", "555-1234", true},
      {"^[0-9]{3}-[0-9]{4}$", "555-12345", false},
      {"\\w\\b", "é", true},       {"\\bé", " é", true},
      // An invalid byte is a unit of its own: the dot does not take it,
      // a byte class does, and a byte class takes no multi-byte character.
      {"^.$", "\xff", false},      {"(?-u:\\xff)", "a\xff" "b", true}, {"(?-u:[\\x80-\\xff])", "é", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.text), c.expected) << "/" << c.pattern << "/ on \"" << c.text << "\"";
  }
}

TEST(LexerSchemaRegex, RefusalsAreTexts) {
  SchemaRegexResult unbalanced = compile_schema_regex("(");
  EXPECT_FALSE(unbalanced.ok());
  EXPECT_FALSE(unbalanced.error.empty());

  // The 300 groups are balanced, so it is their nesting that gets this pattern refused, not its
  // syntax.
  std::string deep = std::string(300, '(') + "a" + std::string(300, ')');
  EXPECT_FALSE(compile_schema_regex(deep).ok());

  // Nested counts multiply: 1000 times 1000 makes a million copies of a, and 100 times 100 times
  // 100 a million of \w. In the third pattern only one branch is too large, and the whole must
  // still be refused.
  for (const char* large : {"(?:a{1000}){1000}", "(?:(?:\\w{100}){100}){100}", "(?:a{1000}){1000}|b"}) {
    SchemaRegexResult refused = compile_schema_regex(large);
    EXPECT_FALSE(refused.ok()) << large;
    EXPECT_NE(refused.error.find("Compiled regex exceeds size limit"), std::string::npos) << refused.error;
  }

  // Just below the limit: compiled.
  SchemaRegexResult fits = compile_schema_regex("(?:a{1000}){800}");
  ASSERT_TRUE(fits.ok()) << fits.error;
  // 1000 times 800 copies of a one-byte literal give 800000 instructions, plus one. A change in
  // how repetitions are expanded shows up here.
  EXPECT_EQ(fits.regex->program.size(), 800001u);
  // Counted repetitions are exact, and alternations of equal branches do
  // not multiply the work.
  SchemaRegexResult counted = compile_schema_regex("(?:a{100}){10}");
  ASSERT_TRUE(counted.ok()) << counted.error;
  // Unanchored search needs 10 times 100 letters somewhere in the text, so 1000 is the shortest
  // that matches and 999 must fail.
  EXPECT_TRUE(schema_regex_is_match(*counted.regex, std::string(1000, 'a')));
  EXPECT_FALSE(schema_regex_is_match(*counted.regex, std::string(999, 'a')));
  // Without a b every way of sharing the 2000 letters among the branches fails, so a matcher that
  // tried them one after another would not finish in practical time.
  EXPECT_FALSE(matches("^(a|a)*(a|a)*b$", std::string(2000, 'a')));
}

// ---- naive reference: the set of end positions of each node ----

// Texts are lists of code points; the alphabet holds a Unicode letter so
// that the Unicode and ASCII word kinds differ.
const std::vector<std::uint32_t> kUnitAlphabet = {'a', 'b', '_', ' ', '\n', '\r', 0xE9};

std::string encode_units(const std::vector<std::uint32_t>& units) {
  std::string s;
  for (std::uint32_t u : units) {
    std::uint8_t bytes[4];
    // The return value of encode_utf8 is used as the byte count, at most 4. For 0xE9 it is 2, the
    // bytes C3 A9.
    s.append(reinterpret_cast<const char*>(bytes), rx::encode_utf8(u, bytes));
  }
  return s;
}

// Undoes encode_units, but only for characters of kUnitAlphabet: a byte other than C3 is taken as
// a whole unit.
std::vector<std::uint32_t> literal_units(const std::string& literal) {
  std::vector<std::uint32_t> units;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(literal[i]);
    if (b == 0xC3) {  // the only two-byte character of the alphabet
      // The lead byte C3 stands for 0xC0 and the next byte adds its low six bits: A9 gives 0x29,
      // together 0xE9. The ++i consumes that second byte, so a literal must not end in C3.
      units.push_back(0xC0 | (static_cast<std::uint8_t>(literal[++i]) & 0x3F));
    } else {
      units.push_back(b);
    }
  }
  return units;
}

// Finds matches straight from the definition of each node, with sets of positions held as bit
// masks. It keeps only a reference to the text, which must outlive it. Position text.size() needs
// a bit too, so a text may have at most 31 units.
struct Reference {
  const std::vector<std::uint32_t>& text;
  using Ends = std::uint32_t;  // bit p: a match may end at position p

  bool word(std::size_t p, bool unicode) const {
    if (p >= text.size()) return false;
    const std::uint32_t c = text[p];
    return c == 'a' || c == 'b' || c == '_' || (unicode && c == 0xE9);
  }
  bool look(LookKind kind, std::size_t p) const {
    const bool start = p == 0, end = p == text.size();
    // The 0 used at either edge equals neither newline nor carriage return, so the line cases
    // below need no further bounds checks.
    const std::uint32_t prev = start ? 0 : text[p - 1], next = end ? 0 : text[p];
    const bool u = kind == LookKind::WordUnicode || kind == LookKind::WordUnicodeNegate ||
                   kind == LookKind::WordStartUnicode || kind == LookKind::WordEndUnicode;
    const bool left = !start && word(p - 1, u), right = word(p, u);
    switch (kind) {
      case LookKind::Start: return start;
      case LookKind::End: return end;
      case LookKind::StartLF: return start || prev == '\n';
      case LookKind::EndLF: return end || next == '\n';
      // A \r\n pair is one line break: the position between its two characters is neither a line
      // start nor a line end, while a lone \r counts by itself.
      case LookKind::StartCRLF: return start || prev == '\n' || (prev == '\r' && next != '\n');
      case LookKind::EndCRLF: return end || next == '\r' || (next == '\n' && prev != '\r');
      case LookKind::WordAscii:
      case LookKind::WordUnicode: return left != right;
      case LookKind::WordAsciiNegate:
      case LookKind::WordUnicodeNegate: return left == right;
      case LookKind::WordStartAscii:
      case LookKind::WordStartUnicode: return !left && right;
      case LookKind::WordEndAscii:
      case LookKind::WordEndUnicode: return left && !right;
      default: return false;
    }
  }
  // Joins the ends reached from each start in the mask. Concatenation and repetition chain through
  // this, the ends of one step being the starts of the next.
  Ends from_set(const Node& node, Ends starts) const {
    Ends out = 0;
    for (std::size_t p = 0; p <= text.size(); ++p) {
      if (starts >> p & 1) out |= ends(node, p);
    }
    return out;
  }
  // A result of 0 means no match from p. An empty match is different: it sets the bit of p itself.
  Ends ends(const Node& node, std::size_t p) const {
    switch (node.kind) {
      case NodeKind::Empty: return 1u << p;
      case NodeKind::Literal: {
        for (std::uint32_t u : literal_units(node.literal)) {
          if (p >= text.size() || text[p] != u) return 0;
          ++p;
        }
        return 1u << p;
      }
      // A class takes exactly one unit, so the end is p + 1, which is the bit 2u << p.
      case NodeKind::Class: return p < text.size() && rx::class_contains(node.char_class, text[p]) ? 2u << p : 0;
      case NodeKind::Look: return look(node.look, p) ? 1u << p : 0;
      case NodeKind::Capture: return ends(node.children[0], p);
      case NodeKind::Concatenation: {
        Ends at = 1u << p;
        for (const Node& child : node.children) at = from_set(child, at);
        return at;
      }
      case NodeKind::Alternation: {
        Ends at = 0;
        for (const Node& child : node.children) at |= ends(child, p);
        return at;
      }
      case NodeKind::Repetition: {
        Ends current = 1u << p, result = 0;
        // After k rounds, current holds the positions reached by exactly k copies, and result
        // gathers those from min on.
        for (std::uint32_t k = 0;; ++k) {
          if (k >= node.min) result |= current;
          if (node.max && k == *node.max) return result;
          const Ends next = from_set(node.children[0], current);
          // Once a round adds no new position, later ones cannot either, so this ends unbounded
          // repetitions and those over empty matches. For a* on "aa" from 0, result grows to {0},
          // {0,1}, {0,1,2}; the next round is empty and the loop stops.
          if (k >= node.min && (next & ~result) == 0) return result;
          current = next;
        }
      }
    }
    return 0;
  }
  bool search(const Node& root) const {
    // The position after the last unit is a start as well; an end anchor on "ab" matches only
    // there.
    for (std::size_t p = 0; p <= text.size(); ++p) {
      if (ends(root, p) != 0) return true;
    }
    return false;
  }
};

Node random_leaf(std::mt19937& random) {
  switch (random() % 4) {
    case 0: {
      std::vector<std::uint32_t> units(1 + random() % 2);
      for (auto& u : units) u = kUnitAlphabet[random() % kUnitAlphabet.size()];
      return rx::make_literal(encode_units(units));
    }
    case 1: {
      rx::CharClass cls;
      // The code points ascend, so the ranges come out sorted and disjoint. If no draw succeeds
      // the class stays empty and matches nothing.
      for (std::uint32_t u : {std::uint32_t{'\n'}, std::uint32_t{'\r'}, std::uint32_t{' '}, std::uint32_t{'_'},
                              std::uint32_t{'a'}, std::uint32_t{'b'}, std::uint32_t{0xE9}}) {
        if (random() % 2) cls.ranges.push_back({u, u});
      }
      if (random() % 4 == 0) cls.ranges = {{0, 9}, {11, 0x10FFFF}};  // the dot
      return rx::make_class(cls);
    }
    case 2: {
      static const LookKind kinds[] = {LookKind::Start,           LookKind::End,
                                       LookKind::StartLF,         LookKind::EndLF,
                                       LookKind::StartCRLF,       LookKind::EndCRLF,
                                       LookKind::WordAscii,       LookKind::WordAsciiNegate,
                                       LookKind::WordUnicode,     LookKind::WordUnicodeNegate,
                                       LookKind::WordStartAscii,  LookKind::WordEndUnicode};
      return rx::make_look(kinds[random() % std::size(kinds)]);
    }
    default: return rx::make_empty();
  }
}

Node random_tree(std::mt19937& random, int depth) {
  // Depth bounds the recursion. Above 0 a leaf is still drawn one time in three, so branches
  // differ in length.
  if (depth == 0 || random() % 3 == 0) return random_leaf(random);
  auto children = [&] {
    std::vector<Node> items(2 + random() % 2);
    for (Node& item : items) item = random_tree(random, depth - 1);
    return items;
  };
  switch (random() % 4) {
    case 0: return rx::make_concatenation(children());
    case 1: return rx::make_alternation(children());
    case 2: {
      const std::uint32_t min = random() % 3;
      std::optional<std::uint32_t> max;
      // The maximum is min plus 0 to 2 and thus never below min; when it is not drawn, the
      // repetition is unbounded.
      if (random() % 2) max = min + random() % 3;
      return rx::make_repetition(min, max, random() % 2 == 0, random_tree(random, depth - 1));
    }
    default: return rx::make_capture(random_tree(random, depth - 1));
  }
}

TEST(LexerSchemaRegex, AgreesWithNaiveReferenceOnRandomPatterns) {
  std::mt19937 random(8);
  std::size_t hits = 0, total = 0;
  for (int round = 0; round < 3000; ++round) {
    const Node tree = random_tree(random, 4);
    // Compiling the tree itself leaves the pattern parser out of the comparison.
    SchemaRegexResult compiled = compile_schema_regex_tree(tree);
    ASSERT_TRUE(compiled.ok()) << compiled.error;
    for (int t = 0; t < 12; ++t) {
      // At most 6 units, well within the bits of Reference::Ends; an empty text is drawn too.
      std::vector<std::uint32_t> text(random() % 7);
      for (auto& u : text) u = kUnitAlphabet[random() % kUnitAlphabet.size()];
      const bool expected = Reference{text}.search(tree);
      ASSERT_EQ(schema_regex_is_match(*compiled.regex, encode_units(text)), expected)
          << rx::debug_string(tree) << " on \"" << encode_units(text) << "\"";
      hits += expected;
      ++total;
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(hits, total / 5);
  // Of 36000 comparisons, more than 7200 and fewer than 28800 must be matches. If nearly all went
  // one way, agreement would prove little.
  EXPECT_LT(hits, total * 4 / 5);
}

}  // namespace
}  // namespace quarvel::automata::lexer
