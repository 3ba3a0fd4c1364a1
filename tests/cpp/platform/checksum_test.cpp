// CRC-64 check values, and that the eight-byte steps agree with a plain
// bit-at-a-time CRC at every length and alignment.
#include <gtest/gtest.h>

#include <string>

#include "platform/checksum.hpp"

namespace quarvel::platform {
namespace {

std::uint64_t bitwise_crc64(std::string_view bytes) {
  std::uint64_t crc = ~std::uint64_t{0};
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xC96C5795D7870F42ULL : 0);
  }
  return ~crc;
}

// `n` bytes of a linear congruential sequence started at `state`.
std::string pseudo_random_text(std::uint64_t state, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    text.push_back(static_cast<char>(state >> 56));
  }
  return text;
}

TEST(Crc64, CheckValues) {
  EXPECT_EQ(crc64(""), 0u);
  EXPECT_EQ(crc64("123456789"), 0x995DC9BBDF1939FAULL);
}

TEST(Crc64, AgreesWithTheBitwiseFormAtEveryLengthAndOffset) {
  std::string text;
  for (int i = 0; i < 64; ++i) text.push_back(static_cast<char>(i * 37 + 11));
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t length = 0; start + length <= text.size(); ++length) {
      const std::string_view piece = std::string_view(text).substr(start, length);
      EXPECT_EQ(crc64(piece), bitwise_crc64(piece)) << start << " " << length;
    }
  }
}

// Long inputs take the folded road where the processor has it: every length
// around its block size and threshold, at several alignments, and a few
// long ones, against the bitwise form.
TEST(Crc64, LongInputsAgreeWithTheBitwiseForm) {
  const std::string text = pseudo_random_text(0x9E3779B97F4A7C15ULL, 70000);
  for (std::size_t start = 0; start < 4; ++start)
    for (std::size_t length = 200; length <= 1100; ++length) {
      const std::string_view piece = std::string_view(text).substr(start, length);
      ASSERT_EQ(crc64(piece), bitwise_crc64(piece)) << start << " " << length;
    }
  for (std::size_t length : {4095u, 4096u, 65536u, 65537u, 69999u}) {
    const std::string_view piece = std::string_view(text).substr(1, length);
    EXPECT_EQ(crc64(piece), bitwise_crc64(piece)) << length;
  }
  EXPECT_EQ(crc64(std::string(1000, '\0')), bitwise_crc64(std::string(1000, '\0')));
  EXPECT_EQ(crc64(std::string(1000, '\xff')), bitwise_crc64(std::string(1000, '\xff')));
}

// Every road this processor has gives the bitwise value: lengths around
// the folded roads' steps (128 and 256 bytes) and threshold at several
// alignments, and long inputs whose lanes run many steps.
TEST(Crc64, EveryRoadAgreesWithTheBitwiseForm) {
  const std::string text = pseudo_random_text(0x2545F4914F6CDD1DULL, 70000);
  for (Crc64Road road : {Crc64Road::Tables, Crc64Road::Folded, Crc64Road::WideFolded}) {
    if (!crc64_road_available(road)) continue;
    for (std::size_t start = 0; start < 3; ++start)
      for (std::size_t length = 240; length <= 800; ++length) {
        const std::string_view piece = std::string_view(text).substr(start, length);
        ASSERT_EQ(crc64_by(road, piece), bitwise_crc64(piece)) << static_cast<int>(road) << " " << start << " " << length;
      }
    for (std::size_t length : {4095u, 4096u, 65536u, 69999u}) {
      const std::string_view piece = std::string_view(text).substr(1, length);
      EXPECT_EQ(crc64_by(road, piece), bitwise_crc64(piece)) << static_cast<int>(road) << " " << length;
    }
  }
  EXPECT_TRUE(crc64_road_available(Crc64Road::Tables));
}

// Split anywhere, including empty halves and lengths past the folded
// threshold, the two halves' CRCs combine into the whole's.
TEST(Crc64, HalvesCombineIntoTheWhole) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text.push_back(static_cast<char>(i * 131 + 7));
  const std::string_view all(text);
  for (std::size_t cut : {0u, 1u, 7u, 8u, 9u, 255u, 256u, 1000u, 2999u, 3000u})
    EXPECT_EQ(crc64_combine(crc64(all.substr(0, cut)), crc64(all.substr(cut)), all.size() - cut), crc64(all)) << cut;
  EXPECT_EQ(crc64_combine(crc64("12345"), crc64("6789"), 4), 0x995DC9BBDF1939FAULL);
}

}  // namespace
}  // namespace quarvel::platform
