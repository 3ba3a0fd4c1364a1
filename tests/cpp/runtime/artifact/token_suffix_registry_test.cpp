// The suffix registry filled side by side (strings grouped by last byte)
// holds the very nodes, in the very numbering, of registering the strings
// one at a time, and later single registrations agree too.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/artifact/token_program_build.hpp"

namespace quarvel::runtime {
namespace {

using Strings = std::vector<std::pair<std::uint32_t, std::string>>;

void expect_same_registry(const TokenSuffixRegistry& a, const TokenSuffixRegistry& b, const std::string& where) {
  ASSERT_EQ(a.node_count(), b.node_count()) << where;
  for (std::uint32_t n = 0; n < a.node_count(); ++n) {
    EXPECT_EQ(a.node(n), b.node(n)) << where << " node " << n;
    EXPECT_EQ(a.length(n), b.length(n)) << where << " node " << n;
  }
}

Strings random_suffix_strings(std::uint32_t seed, std::size_t count, int alphabet) {
  std::mt19937 rng(seed);
  Strings out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string s(rng() % 9, '\0');
    for (char& c : s) c = static_cast<char>('a' + rng() % alphabet);
    if (rng() % 7 == 0) s += "\xff";
    out.emplace_back(static_cast<std::uint32_t>(i), s);
  }
  return out;
}

TEST(TokenSuffixRegistry, SideBySideRegistrationNumbersNodesAsOneAtATime) {
  const Strings cases[] = {
      {},
      {{0, ""}},
      {{0, "a"}, {1, "ba"}, {2, "a"}, {3, ""}, {4, "cba"}, {5, "xb"}, {6, "b"}},
      random_suffix_strings(1, 300, 2),
      random_suffix_strings(2, 2000, 5),
      random_suffix_strings(3, 5000, 26),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Strings& strings = cases[i];
    const std::string where = "case " + std::to_string(i);
    TokenSuffixRegistry one_at_a_time, side_by_side;
    std::vector<std::uint32_t> expected;
    for (const auto& [id, bytes] : strings) expected.push_back(one_at_a_time.register_token_suffix(bytes));
    EXPECT_EQ(side_by_side.register_token_suffixes(strings), expected) << where;
    expect_same_registry(side_by_side, one_at_a_time, where);
    // Registrations after it meet the same shared and new suffixes.
    for (const std::string extra : {"ab", "zzab", "", "\xff", "qq"})
      EXPECT_EQ(side_by_side.register_token_suffix(extra), one_at_a_time.register_token_suffix(extra)) << where << " " << extra;
    expect_same_registry(side_by_side, one_at_a_time, where + " after");
  }
}

}  // namespace
}  // namespace quarvel::runtime
