/*
 * Checks how setting text becomes booleans, numbers and word indexes, and how settings are read
 * from the environment. The parsers take the text as an optional, so unset and empty can be told
 * apart without touching the environment. The last test sets real variables and depends on the
 * order of its writes and reads, because the first value read is kept.
 */
#include "platform/settings.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "platform/errors.hpp"

namespace quarvel::platform {
namespace {

using Text = std::optional<std::string>;

TEST(SettingsTest, StrictBooleanForms) {
  struct Case { Text value; bool expected; };
  const Case cases[] = {
      {std::nullopt, false}, {"1", true},  {"0", false},   {"TRUE", true}, {" false ", false},
      {"Yes", true},         {"no", false}, {"ON", true},  {"oFf", false},
  };
  for (const auto& c : cases) {
    // The fallback is false here, so the unset case alone cannot show that it is used; the check
    // after the loop passes true for that.
    EXPECT_EQ(parse_strict_bool("QUARVEL_T", c.value, false), c.expected) << c.value.value_or("<unset>");
  }
  EXPECT_TRUE(parse_strict_bool("QUARVEL_T", std::nullopt, true));
}

TEST(SettingsTest, StrictBooleanRefusalNamesVariableAndTrimmedLowerValue) {
  // An empty value is refused although an unset one takes the fallback. The pairs hold the input
  // and the form the message shows, so " Maybe " appears as "maybe".
  for (const auto& [value, shown] : std::array<std::pair<const char*, const char*>, 3>{
           {{" Maybe ", "maybe"}, {"", ""}, {"2", "2"}}}) {
    try {
      parse_strict_bool("QUARVEL_T", std::string(value), false);
      // FAIL returns from the test, so the remaining values are not tried after one is accepted.
      FAIL() << "accepted " << value;
    } catch (const InternalStop& stop) {
      EXPECT_EQ(stop.message(), std::string("invalid QUARVEL_T=") + shown +
                                    "; expected one of 1/0, true/false, yes/no, or on/off");
    }
  }
}

TEST(SettingsTest, LenientBoolean) {
  struct Case { Text value; bool expected; };
  // Unlike the strict parser, an unknown word is true and an empty string is false, and neither is
  // refused.
  const Case cases[] = {{std::nullopt, false}, {"", false},   {"0", false}, {"no", false}, {"OFF", false},
                        {"false", false},      {"1", true},   {"yes", true}, {"anything", true}};
  for (const auto& c : cases) EXPECT_EQ(parse_lenient_bool(c.value), c.expected) << c.value.value_or("<unset>");
}

TEST(SettingsTest, UnsignedDecimal) {
  struct Case { Text value; std::uint64_t expected; };
  // Text that is not a plain decimal gives the fallback 7 instead of an error. A leading plus is
  // allowed, but a space, a minus or a trailing letter is not. 18446744073709551615 is the largest
  // 64-bit value; one more overflows and also gives 7.
  const Case cases[] = {{std::nullopt, 7}, {"12", 12}, {"+12", 12}, {"0", 0}, {"", 7}, {"+", 7},
                        {"-1", 7},         {"1x", 7},  {" 5", 7},   {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", 7}};
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.value, 7), c.expected) << c.value.value_or("<unset>");
}

TEST(SettingsTest, EnumeratedWords) {
  constexpr std::array<std::string_view, 3> words{"char_type", "l2p_cost", "auto_l2p_cost"};
  EXPECT_EQ(parse_enumerated("QUARVEL_PARTITION_SCHEME", std::nullopt, words, 0), 0u);
  // The result is the position in words, so the third word gives 2.
  EXPECT_EQ(parse_enumerated("QUARVEL_PARTITION_SCHEME", std::string("auto_l2p_cost"), words, 0), 2u);
  try {
    // Matching is case-sensitive, and the message repeats the value as written, where the strict
    // boolean shows it in lower case.
    parse_enumerated("QUARVEL_PARTITION_SCHEME", std::string("Char_Type"), words, 0);
    FAIL();
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(),
              "Invalid QUARVEL_PARTITION_SCHEME=Char_Type; expected one of: char_type, l2p_cost, auto_l2p_cost");
  }
}

TEST(SettingsTest, RegistryReadsEachVariableOnce) {
  ::setenv("QUARVEL_TEST_READ_ONCE", "5", 1);
  EXPECT_EQ(unsigned_setting("QUARVEL_TEST_READ_ONCE", 0), 5u);
  ::setenv("QUARVEL_TEST_READ_ONCE", "9", 1);
  // Still 5 although the variable now holds 9: the first read fixed the value. The fresh read
  // below goes past the kept value.
  EXPECT_EQ(unsigned_setting("QUARVEL_TEST_READ_ONCE", 0), 5u);
  EXPECT_EQ(read_setting_fresh("QUARVEL_TEST_READ_ONCE"), Text("9"));
  ::setenv("QUARVEL_TEST_PRESENT", "", 1);
  // Being set is enough, even to an empty string.
  EXPECT_TRUE(presence_flag_setting("QUARVEL_TEST_PRESENT"));
  EXPECT_FALSE(presence_flag_setting("QUARVEL_TEST_ABSENT_VARIABLE"));
}

}  // namespace
}  // namespace quarvel::platform
