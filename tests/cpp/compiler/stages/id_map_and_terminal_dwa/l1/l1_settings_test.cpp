/*
 * Checks how the L1 settings parsers read optional text values: on/off switches, comma-separated
 * label lists and unsigned numbers with a fallback.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_settings.hpp"

#include <gtest/gtest.h>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

TEST(L1Settings, ValueForms) {
  using V = std::optional<std::string>;
  struct Case {
    V value;
    bool on, compaction_on;
  };
  // The third column is the result with the second argument true, where a blank value, empty or
  // only spaces, switches off. In both modes 0 and false switch off after trimming, while no and
  // off stay on.
  const Case cases[] = {{std::nullopt, true, true}, {"0", false, false},   {" FALSE ", false, false},
                        {"no", true, true},         {"off", true, true},   {"", true, false},
                        {"  ", true, false},        {"1", true, true},     {std::string("\xff"), true, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(parse_default_on_switch_value(c.value), c.on) << c.value.value_or("<unset>");
    EXPECT_EQ(parse_default_on_switch_value(c.value, true), c.compaction_on) << c.value.value_or("<unset>");
  }
  EXPECT_EQ(parse_partition_label_list(V(" p1, ,p5 ,,p10")), (std::vector<std::string>{"p1", "p5", "p10"}));
  EXPECT_TRUE(parse_partition_label_list(std::nullopt).empty());
  EXPECT_EQ(parse_unsigned_with_fallback(V(" +12 "), 7), 12u);
  // Trailing junk rejects the whole value, so the fallback 7 comes back rather than a partly read
  // 12.
  EXPECT_EQ(parse_unsigned_with_fallback(V("12x"), 7), 7u);
  EXPECT_EQ(parse_unsigned_with_fallback(std::nullopt, 7), 7u);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
