// CRC-64 check values, and that the eight-byte steps agree with a plain
// bit-at-a-time CRC at every length and alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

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

// The CRC taken with the maxima is that of `crc64` on every road, and the
// maxima, which the wide road takes, those of a plain pass over the values:
// lengths around its 256-byte step (odd ones leave a byte out of the
// maxima), and tables whose largest value lies in the first or last whole
// step, in the tail past it, or is NO_PROGRAM-like (0xFFFF, which counts as
// 0 raised by one).
TEST(Crc64, MaximaTakenWithTheChecksumAgreeWithAPlainPass) {
  auto plain = [](std::string_view bytes) {
    U16Maxima m;
    for (std::size_t at = 0; at + 2 <= bytes.size(); at += 2) {
      const auto v = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                                (static_cast<unsigned char>(bytes[at + 1]) << 8));
      m.largest_plus_one = std::max(m.largest_plus_one, static_cast<std::uint16_t>(v + 1));
      m.largest_signed = std::max(m.largest_signed, static_cast<std::int16_t>(v));
    }
    return m;
  };
  auto with_value = [](std::size_t entries, std::uint16_t fill, std::size_t at, std::uint16_t value) {
    std::string bytes(2 * entries, '\0');
    for (std::size_t t = 0; t < entries; ++t) {
      const std::uint16_t v = t == at ? value : fill;
      bytes[2 * t] = static_cast<char>(v & 0xFF);
      bytes[2 * t + 1] = static_cast<char>(v >> 8);
    }
    return bytes;
  };
  std::vector<std::string> inputs;
  const std::string text = pseudo_random_text(0x51A7E5ULL, 5000);
  for (std::size_t length : {0u, 1u, 2u, 255u, 256u, 257u, 258u, 511u, 512u, 1000u, 4999u, 5000u})
    inputs.push_back(text.substr(0, length));
  for (std::size_t at : {0u, 127u, 128u, 500u, 511u, 520u, 599u})
    for (std::uint16_t value : {std::uint16_t{0x7FFF}, std::uint16_t{0x8000}, std::uint16_t{0x8001}, std::uint16_t{3}})
      inputs.push_back(with_value(600, 0xFFFF, at, value));
  inputs.push_back(with_value(600, 0xFFFF, 600, 0));
  inputs.push_back(with_value(300, 0x0002, 300, 0));
  for (Crc64Road road : {Crc64Road::Tables, Crc64Road::Folded, Crc64Road::WideFolded}) {
    if (!crc64_road_available(road)) continue;
    for (const std::string& bytes : inputs) {
      std::optional<U16Maxima> got;
      ASSERT_EQ(crc64_with_u16_maxima_by(road, bytes, got), crc64(bytes)) << static_cast<int>(road) << " " << bytes.size();
      ASSERT_EQ(got.has_value(), road == Crc64Road::WideFolded) << static_cast<int>(road);
      if (!got) continue;
      const U16Maxima want = plain(bytes);
      EXPECT_EQ(got->largest_plus_one, want.largest_plus_one) << bytes.size();
      EXPECT_EQ(got->largest_signed, want.largest_signed) << bytes.size();
    }
  }
  std::optional<U16Maxima> none;
  EXPECT_EQ(crc64_with_u16_maxima("", none), 0u);
  if (none) {
    EXPECT_EQ(none->largest_plus_one, 0u);
    EXPECT_EQ(none->largest_signed, INT16_MIN);
  }
}

}  // namespace
}  // namespace quarvel::platform
