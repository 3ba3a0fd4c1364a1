// A table grown in place keeps every slot it held and reads zero in the new
// ones, whether it was a small allocated block or a mapped one, and whether
// the growth crosses from one to the other.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/zeroed_slots.hpp"

namespace quarvel::platform {
namespace {

TEST(ZeroedSlots, GrowingInPlaceKeepsTheSlotsAndZeroesTheRest) {
  struct Case {
    std::size_t from, to;
  };
  // Slots of four bytes: 16K of them fill the smallest mapped table.
  const Case cases[] = {{0, 10}, {10, 300}, {300, 40000}, {40000, 300000}, {300000, 300000}, {5000, 100}};
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.from) + " -> " + std::to_string(c.to);
    ZeroedSlots<std::uint32_t> slots(c.from);
    for (std::size_t i = 0; i < c.from; ++i) slots[i] = static_cast<std::uint32_t>(3 * i + 1);
    slots.grow_keeping(c.to);
    ASSERT_GE(slots.size(), c.to) << where;
    ASSERT_GE(slots.size(), c.from) << where;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < slots.size(); ++i)
      wrong += slots[i] != (i < c.from ? static_cast<std::uint32_t>(3 * i + 1) : 0u);
    EXPECT_EQ(wrong, 0u) << where;
    // The grown table is written through to its end.
    slots[slots.size() - 1] = 7;
    EXPECT_EQ(slots[slots.size() - 1], 7u) << where;
  }
  // A table never made grows from nothing.
  ZeroedSlots<std::uint32_t> none;
  none.grow_keeping(50);
  ASSERT_EQ(none.size(), 50u);
  EXPECT_EQ(none[0] | none[49], 0u);
}

}  // namespace
}  // namespace quarvel::platform
