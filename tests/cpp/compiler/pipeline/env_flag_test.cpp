/*
 * Checks how environment text becomes a switch or a thread count. The cases feed optional strings
 * straight into the parsers, with an empty optional for an unset variable, and one test changes
 * the real environment between calls.
 */
#include "compiler/pipeline/env_flag.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quarvel::compiler::pipeline {
namespace {

using Value = std::optional<std::string>;

TEST(PipelineEnvFlag, LenientWordsAndUnset) {
  struct Case {
    Value value;
    bool on;
  };
  // The text is trimmed and compared without case against whole words, so " Off " is off but
  // "nope" and "00" are on. Trimming covers Unicode spaces, as the last case shows with U+00A0 and
  // U+3000 around "off". A byte that is not valid UTF-8 reads as off.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},        {"   ", false},     {"0", false},   {"no", false},
      {" Off ", false},      {"FALSE", false},   {"\t0\n", false},   {"1", true},    {"2", true},
      {"yes", true},         {"on", true},       {"00", true},       {"nope", true}, {"\xff", false},
      {"\xc2\xa0off\xe3\x80\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_flag_value(c.value), c.on) << (c.value ? *c.value : "<unset>");
  }
}

TEST(PipelineEnvFlag, ReadsAtEveryCall) {
  const char* name = "QUARVEL_PIPELINE_TEST_FLAG";
  ::unsetenv(name);
  // The same name is read three times with different settings, so a value remembered from the
  // first call would fail here.
  EXPECT_FALSE(env_flag(name));
  ::setenv(name, " Yes ", 1);
  EXPECT_TRUE(env_flag(name));
  ::setenv(name, "off", 1);
  EXPECT_FALSE(env_flag(name));
  ::unsetenv(name);
}

TEST(PipelineEnvFlag, ThreadCountForms) {
  struct Case {
    Value value;
    std::optional<std::uint64_t> count;
  };
  // Zero is a count of its own, distinct from no value. The largest 64-bit number is accepted, and
  // one more overflows to no value. Some literals are split in two because a hex escape would
  // otherwise swallow the digits that follow it.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {" 4 ", 4},
      {"+4", 4},
      {"\xe2\x80\x83" "12\xc2\x85", 12},
      {"0", 0},
      {"-4", std::nullopt},
      {"four", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"4 4", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"\xff" "4", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_thread_count(c.value), c.count) << (c.value ? *c.value : "<unset>");
  }
}

TEST(PipelineEnvFlag, SetAndNotZero) {
  EXPECT_FALSE(set_and_not_zero(std::nullopt));
  EXPECT_FALSE(set_and_not_zero(""));
  EXPECT_FALSE(set_and_not_zero("0"));
  EXPECT_FALSE(set_and_not_zero(" 0 "));
  EXPECT_TRUE(set_and_not_zero("00"));
  // Unlike env_flag_value, this test knows no words for off: "no" counts as set, and only blank
  // text or a plain zero does not.
  EXPECT_TRUE(set_and_not_zero("no"));
  EXPECT_TRUE(set_and_not_zero("1"));
}

}  // namespace
}  // namespace quarvel::compiler::pipeline
