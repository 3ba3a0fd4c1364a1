// Pattern strings as whole JSON values: the lowered expression, with every
// rule and terminal of the lowering inlined, accepts a quoted JSON string
// exactly when the pattern matches the decoded string and its character
// count lies in the bounds; and the shapes, splits and costs of the Parts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "automata/lexer/schema_regex.hpp"
#include "grammar/format_expr.hpp"
#include "import/json_schema/base_grammar.hpp"
#include "import/json_schema/json_value.hpp"
#include "import/json_schema/pattern_expr.hpp"
#include "import/json_schema/pattern_rules.hpp"
#include "import/json_schema/pattern_splitting.hpp"
#include "import/json_schema/string.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/regex/parser.hpp"
#include "lexer_match_support.hpp"

namespace quarvel::import::json_schema {
namespace {

namespace regex = platform::regex;

using testing::parsed;

// Lowers one StringSpec and keeps a matcher over the result. The matcher is optional because it
// can be built only after the constructor has run the lowering.
struct LoweredString {
  SchemaLowerer lowerer;
  std::optional<testing::WholeTokenMatcher> matcher;

  // The base grammar goes in before the string is lowered. Pointers to the rule bodies are taken
  // last, once no more rules will be added to the lowerer that owns them.
  LoweredString(const StringSpec& spec, bool split) {
    lowerer.options.split_complex_patterns = split;
    add_base_json_grammar(lowerer, {});
    GrammarExpr expr = lower_constrained_string(lowerer, spec);
    grammar::TerminalBodies bodies;
    for (const auto& rule : lowerer.rules) bodies[rule.name] = &rule.body;
    matcher.emplace(expr, bodies);
  }
  bool accepts(const std::string& bytes) const { return matcher->accepts(bytes); }
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 count
// as one character. Length limits apply to this number, not to the byte size.
std::size_t char_count(const std::string& utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// A string in JSON form with some characters as backslash-u escapes.
std::string escaped_json(const std::string& raw, std::mt19937& rng) {
  std::string out = "\"";
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t n = 1;
    while (i + n < raw.size() && (static_cast<unsigned char>(raw[i + n]) & 0xC0) == 0x80) ++n;
    const std::string ch = raw.substr(i, n);
    const unsigned char c = static_cast<unsigned char>(ch[0]);
    // Only a single-byte character from 0x20 up, other than quote and backslash, may be escaped
    // here, about one time in three. The rest take the form json_string_text gives them.
    if (n == 1 && c >= 0x20 && c != '"' && c != '\\' && rng() % 3 == 0) {
      char buf[8];
      // The hex digits come in either case, so z may be written with 007a or 007A. Six characters
      // and the terminator fit in the buffer.
      std::snprintf(buf, sizeof buf, rng() % 2 ? "\\u%04x" : "\\u%04X", c);
      out += buf;
    } else {
      const std::string written = json_string_text(ch);
      // json_string_text returns a quoted string; its outer quotes are cut off because this
      // function adds one pair around the whole result.
      out += written.substr(1, written.size() - 2);
    }
    i += n;
  }
  return out + "\"";
}

// Length limits are in decoded characters, and an empty max means no upper limit. With split set,
// the lowerer may break a large repetition into chunks.
struct ValueCase {
  const char* pattern;
  std::uint64_t min;
  std::optional<std::uint64_t> max;
  bool split;
};

TEST(PatternLoweringTest, LoweredStringAcceptsExactlyTheValidValues) {
  const ValueCase cases[] = {
      {"^[a-z]+$", 0, {}, false},  {"[a-z]+", 0, {}, false},  {"^a|b", 0, {}, false},
      {"\\d{2}", 0, {}, false},    {"^\\d+", 0, {}, false},   {"\\s", 0, {}, false},
      {"^\\S+$", 0, 3, false},     {"^a", 2, 4, false},       {"b$", 1, {}, false},
      {"x|^y", 0, 5, false},       {"^é.", 0, {}, false},     {"(ab|c)", 3, 6, false},
      {"^\\D\\w$", 0, {}, false},  {"a\\d*", 1, 3, false},    {"^(a|b)*$", 0, 70, false},
      {"^x(ab|c){0,70}y$", 0, {}, true},                      {"^(ab|c){0,100}$|^z$", 0, 300, true},
      {"^(ab|c){0,100}$", 1, {}, true},
  };
  const std::vector<std::string> alphabet = {"a", "b", "c", "x", "y", "z", "1", "7", " ", "\t", "\"", "\xC3\xA9", "\\", "ab"};
  // A fixed seed gives the same samples on each run, so a failure can be reproduced.
  std::mt19937 rng(27);
  for (const ValueCase& c : cases) {
    StringSpec spec;
    spec.pattern = c.pattern;
    spec.min_length = c.min;
    spec.max_length = c.max;
    LoweredString lowered(spec, c.split);
    // The expected answer comes from matching the raw string against the compiled pattern,
    // independently of the lowered expression. Shorthands are expanded first.
    auto oracle = automata::lexer::compile_schema_regex(expand_ecma_shorthand_classes(c.pattern));
    ASSERT_TRUE(oracle.ok());
    std::vector<std::string> samples;
    for (int round = 0; round < 60; ++round) {
      std::string s;
      for (int i = static_cast<int>(rng() % 7); i > 0; --i) s += alphabet[rng() % alphabet.size()];
      samples.push_back(s);
    }
    // Repetition counts around the chunk boundaries of the split cases.
    for (int count : {0, 1, 7, 8, 9, 15, 16, 63, 64, 69, 70, 71, 96, 100, 101}) {
      std::string run;
      for (int i = 0; i < count; ++i) run += rng() % 2 ? "ab" : "c";
      samples.push_back(run);
      samples.push_back("x" + run + "y");
      // The extra a before y completes no ab or c piece, so the x(ab|c){0,70}y case must reject
      // this sample whatever the count.
      samples.push_back("x" + run + "a" + "y");
    }
    int valid_seen = 0;
    for (const std::string& s : samples) {
      const std::size_t length = char_count(s);
      // Both the pattern and the limits must hold. For ^(ab|c){0,100}$ with a minimum of 1, the
      // empty string matches the pattern but is still invalid because its length is 0.
      const bool valid = automata::lexer::schema_regex_is_match(*oracle.regex, s) && length >= c.min &&
                         (!c.max || length <= *c.max);
      const std::string written = json_string_text(s);
      EXPECT_EQ(lowered.accepts(written), valid) << c.pattern << " on " << written;
      valid_seen += valid;
      const std::string escaped = escaped_json(s, rng);
      EXPECT_EQ(lowered.accepts(escaped), valid) << c.pattern << " on " << escaped;
    }
    // The samples reach both sides of every case.
    EXPECT_GT(valid_seen, 0) << c.pattern;
    // With 60 random and 45 repetition samples, a count of 105 would mean that nothing was
    // rejected and the case proved little.
    EXPECT_LT(valid_seen, static_cast<int>(samples.size())) << c.pattern;
  }
}

TEST(PatternLoweringTest, SplitOutcomesChunksAndCosts) {
  using Kind = SplitOutcome::Kind;
  struct Case {
    const char* pattern;
    Kind kind;
    std::uint32_t count;
    std::size_t prefix, suffix;
  };
  // A split needs a large repetition that starts at zero, has a piece that cannot be empty and
  // stands in the top-level sequence. A minimum of 1, an empty branch or an enclosing alternation
  // gives None, and two candidates give Several.
  const Case cases[] = {
      {"^[a-z]{0,500}$", Kind::None, 0, 0, 0},    {"^(ab|c){0,100}$", Kind::One, 100, 0, 0},
      {"^x(ab|c){0,100}y$", Kind::One, 100, 1, 1}, {"^(ab|c){0,60}$", Kind::None, 0, 0, 0},
      {"^(ab|c){0,100}(de|f){0,100}$", Kind::Several, 0, 0, 0},
      {"^(ab|c){1,100}$", Kind::None, 0, 0, 0},   {"^(ab|c|){0,100}$", Kind::None, 0, 0, 0},
      {"^((ab|c){0,100}|z)$", Kind::None, 0, 0, 0}, {"^(ab|c){0,23}$", Kind::None, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Anchors are stripped first, so they do not show up in the prefix and suffix sizes:
    // ^x(ab|c){0,100}y$ has one node on each side.
    SplitOutcome outcome = split_complex_pattern(normalize_pattern_anchors(parsed(c.pattern)).tree);
    EXPECT_EQ(outcome.kind, c.kind) << c.pattern;
    // The split point is read only for Kind::One.
    if (outcome.kind != Kind::One) continue;
    EXPECT_EQ(outcome.point->count, c.count);
    EXPECT_EQ(outcome.point->prefix.size(), c.prefix);
    EXPECT_EQ(outcome.point->suffix.size(), c.suffix);
    EXPECT_EQ(pattern_node_count(outcome.point->piece), 4u);
  }
  // The sizes fit n / 32 rounded up, raised to at least 8 and capped at n: 5 stays 5, 20 gives 8,
  // 256 gives 8 and 257 gives 9.
  const std::pair<std::uint64_t, std::uint64_t> chunks[] = {{5, 5}, {20, 8}, {256, 8}, {257, 9}, {300, 10}};
  for (auto [n, c] : chunks) EXPECT_EQ(split_chunk_size(n), c) << n;
  // With a maximum of 10, x* costs 11, as many as the lengths 0 to 10. x*y* costs 66, the number
  // of length pairs whose sum is at most 10. Nesting costs more than sequence.
  const std::pair<const char*, std::uint64_t> costs[] = {{"x", 0}, {"x*", 11}, {"(x*)*", 363}, {"x*y*", 66}, {"x|y", 1}};
  for (auto [pattern, cost] : costs) EXPECT_EQ(pattern_max_length_complexity(pattern, 10), cost) << pattern;
  EXPECT_EQ(pattern_max_length_cost(parsed("x*"), 10).variable_depth, 1u);
  // A pattern that does not parse gets the highest possible cost instead of an exception.
  EXPECT_EQ(pattern_max_length_complexity("(", 10), UINT64_MAX);
}

TEST(PatternLoweringTest, SplitDecisionsOfTheSpec) {
  struct Case {
    const char* pattern;
    std::uint64_t min;
    std::optional<std::uint64_t> max;
    bool preserve;
    bool splits;
  };
  // A maximum blocks the split when it must be preserved and could cut matches short.
  // (ab|c){0,100} reaches 2 * 100 = 200 characters, so a limit of 150 blocks it and 200 does not.
  // With preserve off, 150 is no obstacle. A minimum of 5 blocks it too.
  const Case cases[] = {
      {"^(ab|c){0,100}$", 0, {}, true, true},   {".*", 0, 10, true, false},
      {"^(ab|c){0,100}$|z", 0, {}, true, false}, {"^(ab|c){0,10}$", 0, {}, true, false},
      {"^(ab|c){0,100}$", 5, {}, true, false},   {"^(ab|c){0,100}$", 0, 150, true, false},
      {"^(ab|c){0,100}$", 0, 150, false, true},  {"^(ab|c){0,100}$", 0, 200, true, true},
  };
  for (const Case& c : cases) {
    SchemaLowerer lowerer;
    lowerer.options.split_complex_patterns = true;
    lowerer.options.preserve_pattern_max_length = c.preserve;
    StringSpec spec;
    spec.pattern = c.pattern;
    spec.min_length = c.min;
    spec.max_length = c.max;
    EXPECT_EQ(split_string_pattern(lowerer, spec).has_value(), c.splits) << c.pattern;
  }
  SchemaLowerer lowerer;
  StringSpec spec;
  spec.pattern = "(";
  lowerer.options.split_complex_patterns = true;
  // Unlike the cost function, splitting reports an unparsable pattern by throwing.
  EXPECT_THROW(split_string_pattern(lowerer, spec), ConstraintError);
}

// Prints the expression, then each rule in the order it was added, with a colon after a terminal's
// name and its mode at the end. No base grammar is loaded, so the list holds just the rules this
// pattern creates.
std::string lowered_text(const char* pattern, bool split = false) {
  SchemaLowerer lowerer;
  lowerer.options.split_complex_patterns = split;
  StringSpec spec;
  spec.pattern = pattern;
  GrammarExpr e = lower_constrained_string(lowerer, spec);
  std::string out = grammar::format_grammar_expr(e) + " =";
  for (const auto& rule : lowerer.rules) {
    // Indexing yields a zero mode for a rule without an entry, which is why the outer rule
    // json_string_constrained_0 prints as json_string_constrained_00 in the expected texts.
    out += " " + rule.name + (rule.terminal ? ":" : "") + std::to_string(lowerer.terminal_modes[rule.name]);
  }
  return out;
}

TEST(PatternLoweringTest, ShapesAndNames) {
  // One start-anchored part, one open-middle sequence; bodies first.
  EXPECT_EQ(lowered_text("^a|b"),
            "json_string_constrained_0 = json_string_pattern_body_1:2 json_string_constrained_part_2:2 "
            "json_string_pattern_body_3:2 json_string_pattern_open_middle_4:2 json_string_pattern_end_5:2 "
            "json_string_constrained_0" + std::string("0"));
  EXPECT_EQ(lowered_text("^(ab|c){0,100}$", true),
            "json_string_constrained_0 = json_string_complex_pattern_prefix_1:2 json_string_complex_pattern_chunk_2:2 "
            "json_string_complex_pattern_full_tail_3:2 json_string_complex_pattern_final_tail_4:2 "
            "json_string_constrained_00");
  // Anchored at both ends, the whole value fits in one terminal, so no body, middle or end rules
  // appear.
  EXPECT_EQ(lowered_text("^[a-z]+$"), "json_string_constrained_0 = json_string_constrained_0:2");
  EXPECT_EQ(lowered_text("\\d+"),
            "json_string_constrained_0 = json_string_pattern_body_1:2 json_string_pattern_open_middle_2:2 "
            "json_string_pattern_end_3:2 json_string_constrained_00");

  // n = 100, c = 8: q = 12 alternatives of prefix, k chunks and full_tail,
  // then prefix, twelve chunks and final_tail.
  SchemaLowerer lowerer;
  lowerer.options.split_complex_patterns = true;
  StringSpec spec;
  spec.pattern = "^(ab|c){0,100}$";
  lower_constrained_string(lowerer, spec);
  // The outer rule takes its name first but is added after its parts, so back() is the one that
  // combines them.
  const std::string body = grammar::format_grammar_expr(lowerer.rules.back().body);
  auto occurrences = [&](const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = body.find(word); at != std::string::npos; at = body.find(word, at + 1)) ++n;
    return n;
  };
  // Twelve alternatives and the closing sequence each begin with the prefix: 12 + 1 = 13.
  EXPECT_EQ(occurrences("prefix_1"), 13u);
  // The alternatives use k = 0 to 11 chunks, 66 in total, and the closing sequence adds 12. Those
  // twelve chunks cover 96 repetitions, leaving 4 of the 100 for final_tail.
  EXPECT_EQ(occurrences("chunk_2"), 66u + 12u);
  EXPECT_EQ(occurrences("full_tail_3"), 12u);
  EXPECT_EQ(occurrences("final_tail_4"), 1u);
  EXPECT_EQ(lowerer.pattern_families.size(), 4u);

  // The shared class terminals are made once per context.
  SchemaLowerer shared;
  // Each call is repeated, so a terminal made twice would show up as a second name in the list
  // below.
  pattern_class_terminal(shared);
  pattern_class_terminal(shared);
  pattern_non_whitespace_char_terminal(shared);
  pattern_non_whitespace_char_terminal(shared);
  std::string names;
  for (const auto& rule : shared.rules) names += rule.name + " ";
  EXPECT_EQ(names,
            "JSON_STRING_PATTERN_DOT_CHAR JSON_STRING_PATTERN_WHITESPACE_CHAR JSON_STRING_PATTERN_NON_WHITESPACE_CHAR ");
  // Making the shared terminals must not leave the lowerer in another terminal mode, or rules
  // added later would be affected.
  EXPECT_EQ(shared.terminal_mode, TERMINAL_MODE_OTHER);
}

}  // namespace
}  // namespace quarvel::import::json_schema
