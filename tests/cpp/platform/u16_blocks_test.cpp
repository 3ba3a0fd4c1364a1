// The block fills against the library's fill: every count around the store
// width, from starts off the block alignment, with the entries around the
// filled range left as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/u16_blocks.hpp"

namespace quarvel::platform {
namespace {

template <typename T, typename Fill>
void expect_fill_as_library(Fill&& fill, T value) {
  constexpr T BEFORE = 0x5A5A;
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (std::size_t count = 0; count <= 40; ++count) {
      std::vector<T> got(offset + count + 3, BEFORE), want = got;
      fill(got.data() + offset, count, value);
      std::fill(want.begin() + static_cast<std::ptrdiff_t>(offset),
                want.begin() + static_cast<std::ptrdiff_t>(offset + count), value);
      EXPECT_EQ(got, want) << "offset " << offset << " count " << count << " value " << value;
    }
  }
}

TEST(U16Blocks, FillsAreTheLibraryFill) {
  for (const std::uint16_t value : {std::uint16_t{0}, std::uint16_t{7}, std::uint16_t{0x8001}, std::uint16_t{0xFFFF}})
    expect_fill_as_library<std::uint16_t>(u16_fill, value);
  for (const std::uint32_t value : {0u, 7u, 0x80000001u, 0xFFFFFFFFu})
    expect_fill_as_library<std::uint32_t>(u32_fill, value);
}

}  // namespace
}  // namespace quarvel::platform
