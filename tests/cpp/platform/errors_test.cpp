/*
 * Pins the two printed forms of ConstraintError, one for display and one quoting the message after
 * its kind, and the word-by-word arithmetic of MultiplicativeHasher.
 */
#include "platform/errors.hpp"

#include <gtest/gtest.h>

#include "platform/hash.hpp"

namespace quarvel {
namespace {

TEST(ConstraintErrorTest, DisplayIsPrefixThenMessage) {
  struct Case { ConstraintError error; const char* display; const char* debug; };
  const Case cases[] = {
      {ConstraintError::grammar_parse("bad"), "Grammar parse error: bad", "GrammarParse(\"bad\")"},
      {ConstraintError::compilation("x"), "Compilation error: x", "Compilation(\"x\")"},
      {ConstraintError::internal_invariant("y"), "Internal compiler invariant violated: y",
       "InternalInvariant(\"y\")"},
      {ConstraintError::serialization(""), "Serialization error: ", "Serialization(\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(MultiplicativeHashTest, FollowsRotateXorMultiply) {
  constexpr std::uint64_t k = 0x517cc1b727220a95ULL;
  platform::MultiplicativeHasher h;
  h.add_word(3);
  h.add_word(5);
  // The first word meets a zero state, so rotate and xor leave just 3 * k; the second shows the
  // full step. Products wrap modulo 2^64.
  std::uint64_t expected = 3 * k;
  expected = (std::rotl(expected, 5) ^ 5) * k;
  EXPECT_EQ(h.finish(), expected);
  // The explicit length 2 keeps the zero byte in the view, and that byte must change the hash.
  EXPECT_NE(platform::hash_bytes("a"), platform::hash_bytes(std::string_view("a\0", 2)));
}

}  // namespace
}  // namespace quarvel
