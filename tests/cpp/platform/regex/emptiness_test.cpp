#include "platform/regex/emptiness.hpp"

#include <gtest/gtest.h>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "automata/lexer/schema_regex.hpp"
#include "platform/regex/parser.hpp"
#include "platform/regex/utf8_ranges.hpp"
#include "support/small_stack.hpp"

namespace quarvel::platform::regex {
namespace {

constexpr std::uint64_t kWorkLimit = 10000;

EmptinessResult decide(ExpressionBuilder& builder, const std::string& first, const std::string& second,
                       std::uint64_t work_limit = kWorkLimit) {
  auto a = builder.add(first);
  auto b = builder.add(second);
  EXPECT_TRUE(a.ok() && b.ok()) << first << " / " << second << ": " << a.error << b.error;
  auto both = builder.intersect(*a.handle, *b.handle);
  EXPECT_TRUE(both.ok());
  return builder.is_empty(*both.handle, work_limit);
}

EmptinessResult decide(const std::string& first, const std::string& second, std::uint64_t work_limit = kWorkLimit) {
  ExpressionBuilder builder;
  return decide(builder, first, second, work_limit);
}

bool matches(const std::string& pattern, const std::string& text) {
  auto compiled = automata::lexer::compile_schema_regex(pattern);
  EXPECT_TRUE(compiled.ok()) << pattern;
  return compiled.ok() && automata::lexer::schema_regex_is_match(*compiled.regex, text);
}

const char* name(Emptiness outcome) {
  switch (outcome) {
    case Emptiness::MatchesNothing: return "nothing";
    case Emptiness::MatchesSomething: return "something";
    case Emptiness::Undecided: return "undecided";
  }
  return "?";
}

// Anchors, classes, counts, case folding and non-ASCII keys; an unmodelled
// construct on either side leaves the question open.
TEST(RegexEmptinessTest, KnownPairs) {
  const struct {
    const char* first;
    const char* second;
    Emptiness expected;
  } cases[] = {
      {"^a$", "^b$", Emptiness::MatchesNothing},
      {"a.*", ".*a", Emptiness::MatchesSomething},
      {"a", "b", Emptiness::MatchesSomething},
      {"^a", "^b", Emptiness::MatchesNothing},
      {"a$", "b$", Emptiness::MatchesNothing},
      {"^a$", "a", Emptiness::MatchesSomething},
      {"^$", "a", Emptiness::MatchesNothing},
      {"^$", "", Emptiness::MatchesSomething},
      {"a^b", "", Emptiness::MatchesNothing},
      {"a$b", "", Emptiness::MatchesNothing},
      {"(^|x)a", "^a", Emptiness::MatchesSomething},
      {"^^a$$", "^a$", Emptiness::MatchesSomething},
      {"(x|^)a$", "^ya$", Emptiness::MatchesNothing},
      {"^(?:^|a){2}$", "^a$", Emptiness::MatchesSomething},
      {"^[0-9]+$", "^[a-z]+$", Emptiness::MatchesNothing},
      {"^[0-9]+$", "^[0-5a-z]*$", Emptiness::MatchesSomething},
      {"^x{3}$", "^x{2,}$", Emptiness::MatchesSomething},
      {"^x{3}$", "^x{4,}$", Emptiness::MatchesNothing},
      {"^(ab)*$", "^(ba)*$", Emptiness::MatchesSomething},
      {"^(ab)+$", "^(ba)+$", Emptiness::MatchesNothing},
      {"^(?:a|b)*a(?:a|b){3}$", "^(?:a|b)*b(?:a|b){3}$", Emptiness::MatchesNothing},
      {"(?i)^A$", "^a$", Emptiness::MatchesSomething},
      {"^\u00e9$", "^.$", Emptiness::MatchesSomething},
      {"^\u00e9$", "^[a-z]$", Emptiness::MatchesNothing},
      {"^\U0001F600", "^[^a]", Emptiness::MatchesSomething},
      {"^x-", "^x_", Emptiness::MatchesNothing},
      {"^[^a]*$", "a", Emptiness::MatchesNothing},
      {"[^\\s\\S]", "a", Emptiness::MatchesNothing},
      // Bytes outside valid UTF-8 sequences occur in no key.
      {"(?-u)^\\xff", "", Emptiness::MatchesNothing},
      {"(?-u)^[a\\x80-\\xff]$", "^.$", Emptiness::MatchesSomething},
      {"(?-u)^[\\x80-\\xff]", "", Emptiness::MatchesNothing},
      {"\\bfoo", "foo", Emptiness::Undecided},
      {"^a", "x\\B", Emptiness::Undecided},
      {"(?m)^a", "^b", Emptiness::Undecided},
  };
  for (const auto& c : cases) {
    EmptinessResult result = decide(c.first, c.second);
    EXPECT_EQ(result.outcome, c.expected) << c.first << " / " << c.second << " gave " << name(result.outcome);
    if (result.outcome == Emptiness::MatchesSomething) {
      EXPECT_TRUE(matches(c.first, result.witness) && matches(c.second, result.witness))
          << c.first << " / " << c.second << " witness " << result.witness;
    }
  }
}

// Random small patterns over a and b: a witness is a key of both patterns
// and "nothing" means no key up to four characters over a, b and c (c
// standing for every other character) is in both.
std::string random_pattern(std::mt19937& rng, int depth) {
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  if (depth == 0 || pick(3) == 0) {
    static const char* atoms[] = {"a", "b", "[ab]", "[^a]", ".", "^", "$", "ab", ""};
    return atoms[pick(9)];
  }
  switch (pick(4)) {
    case 0: return random_pattern(rng, depth - 1) + random_pattern(rng, depth - 1);
    case 1: return "(?:" + random_pattern(rng, depth - 1) + "|" + random_pattern(rng, depth - 1) + ")";
    case 2: {
      static const char* counts[] = {"*", "+", "?", "{2}", "{1,2}", "{0,3}"};
      return "(?:" + random_pattern(rng, depth - 1) + ")" + counts[pick(6)];
    }
    default: return random_pattern(rng, depth - 1);
  }
}

std::vector<std::string> keys_up_to(std::size_t length) {
  std::vector<std::string> keys{""};
  for (std::size_t begin = 0, n = 0; n < length; ++n) {
    const std::size_t end = keys.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : std::string("abc")) keys.push_back(keys[i] + c);
    }
    begin = end;
  }
  return keys;
}

TEST(RegexEmptinessTest, AgreesWithTheMatcherOnRandomPatterns) {
  std::mt19937 rng(20261215);
  const std::vector<std::string> keys = keys_up_to(4);
  int nothing = 0, something = 0;
  for (int round = 0; round < 400; ++round) {
    // Mostly anchored at both ends, or nearly every pair would overlap.
    auto anchored = [&] { return (rng() % 4 ? "^" : "") + random_pattern(rng, 3) + (rng() % 4 ? "$" : ""); };
    const std::string first = anchored();
    const std::string second = anchored();
    auto a = automata::lexer::compile_schema_regex(first);
    auto b = automata::lexer::compile_schema_regex(second);
    ASSERT_TRUE(a.ok() && b.ok()) << first << " / " << second;
    EmptinessResult result = decide(first, second);
    ASSERT_NE(result.outcome, Emptiness::Undecided) << first << " / " << second;
    if (result.outcome == Emptiness::MatchesSomething) {
      ++something;
      EXPECT_TRUE(automata::lexer::schema_regex_is_match(*a.regex, result.witness) &&
                  automata::lexer::schema_regex_is_match(*b.regex, result.witness))
          << first << " / " << second << " witness " << result.witness;
      continue;
    }
    ++nothing;
    for (const std::string& key : keys) {
      ASSERT_FALSE(automata::lexer::schema_regex_is_match(*a.regex, key) &&
                   automata::lexer::schema_regex_is_match(*b.regex, key))
          << first << " / " << second << " both match " << key;
    }
  }
  // Both verdicts must be exercised for the oracle to mean anything.
  EXPECT_GT(nothing, 80) << something;
  EXPECT_GT(something, 80) << nothing;
}

// Disjoint, but telling so takes about 2^(n+1) states: decided for a small
// n, Undecided once the states pass the limit.
TEST(RegexEmptinessTest, WorkLimitLeavesTheQuestionOpen) {
  auto pair = [](int n) {
    const std::string tail = "(?:a|b){" + std::to_string(n) + "}$";
    return std::pair{"^(?:a|b)*a" + tail, "^(?:a|b)*b" + tail};
  };
  auto [small_a, small_b] = pair(4);
  EXPECT_EQ(decide(small_a, small_b).outcome, Emptiness::MatchesNothing);
  EXPECT_EQ(decide(small_a, small_b, 8).outcome, Emptiness::Undecided);
  auto [large_a, large_b] = pair(20);
  EXPECT_EQ(decide(large_a, large_b).outcome, Emptiness::Undecided);
  // Two thousand letters make as many alphabet groups, but a state of the
  // literal is tried only with the letter that can come next.
  std::string letters;
  for (std::uint32_t c = 0x4E00; c < 0x4E00 + 2000; ++c) {
    std::uint8_t bytes[4];
    letters.append(reinterpret_cast<const char*>(bytes), encode_utf8(c, bytes));
  }
  EmptinessResult wide = decide("^" + letters, letters + "x$");
  EXPECT_EQ(wide.outcome, Emptiness::MatchesSomething);
  EXPECT_EQ(wide.witness, letters + "x");
  // A key of 30001 characters is the shortest in both.
  EXPECT_EQ(decide(std::string(30000, 'a'), "^b").outcome, Emptiness::Undecided);
}

// One builder serves many pairs; what a decision builds does not outlive it.
TEST(RegexEmptinessTest, BuilderServesManyPairs) {
  ExpressionBuilder builder;
  const std::vector<std::string> patterns{"^a", "^b", "c$", "^d.*e$", "x"};
  std::vector<std::uint32_t> handles;
  for (const auto& p : patterns) handles.push_back(*builder.add(p).handle);
  for (int repeat = 0; repeat < 3; ++repeat) {
    EXPECT_EQ(builder.is_empty(*builder.intersect(handles[0], handles[1]).handle, kWorkLimit).outcome,
              Emptiness::MatchesNothing);
    EXPECT_EQ(builder.is_empty(*builder.intersect(handles[3], handles[4]).handle, kWorkLimit).outcome,
              Emptiness::MatchesSomething);
  }
  EXPECT_FALSE(builder.add("(").ok());
  EXPECT_EQ(builder.add("(").error, parse_regex("(").error.display());
  EXPECT_FALSE(builder.intersect(handles[0], 1u << 30).ok());
  EXPECT_EQ(builder.is_empty(1u << 30, kWorkLimit).outcome, Emptiness::Undecided);
}

// Deep nesting and long patterns on a serving thread's stack. The parser
// spends over a kilobyte of stack per group in this binary, so the nesting
// stays moderate; the long chains are what a recursive walk would not survive.
TEST(RegexEmptinessTest, SmallStackSuffices) {
  const std::function<void()> body = [] {
    std::string nested;
    for (int i = 0; i < 60; ++i) nested += "(?:a|";
    nested += "b";
    for (int i = 0; i < 60; ++i) nested += ")*";
    std::string groups = std::string(60, '(') + "a" + std::string(60, ')');
    EXPECT_EQ(decide("^" + nested + "$", "^c$").outcome, Emptiness::MatchesNothing);
    EXPECT_EQ(decide(groups, "^a$").outcome, Emptiness::MatchesSomething);
    std::string chain;
    for (int i = 0; i < 10000; ++i) chain += "ab";
    EXPECT_EQ(decide("^" + chain + "$", "^b").outcome, Emptiness::MatchesNothing);
    // Each derivative of a long chain of optional pieces is as long as the
    // chain: the bounds stop it.
    std::string optional;
    for (int i = 0; i < 20000; ++i) optional += "a?";
    EXPECT_EQ(decide("^" + optional + "$", "^b").outcome, Emptiness::Undecided);
  };
  ASSERT_TRUE(quarvel::test_support::run_on_small_stack(body));
}

}  // namespace
}  // namespace quarvel::platform::regex
