// The SipHash-1-3 of the interners' maps: a message written a few bytes at
// a time hashes as the same message written in other pieces, and as its
// 64-bit words when it is whole words.
#include "platform/sharded_map.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quarvel::platform {
namespace {

// The message in pieces of 1 to 8 bytes chosen by `random`, each piece its
// bytes little-endian in one value.
std::uint64_t hash_in_pieces(const std::vector<unsigned char>& message, std::mt19937& random) {
  SipHash13 hash(3, 9);
  for (std::size_t at = 0; at < message.size();) {
    const std::size_t count = std::min<std::size_t>(1 + random() % 8, message.size() - at);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{message[at + i]} << (8 * i);
    hash.write_bytes(value, static_cast<unsigned>(count));
    at += count;
  }
  return hash.finish();
}

TEST(SipHash13Test, BytesInAnyPiecesHashAsTheWholeMessage) {
  std::mt19937 random(17);
  for (std::size_t length = 0; length < 40; ++length) {
    std::vector<unsigned char> message(length);
    for (unsigned char& byte : message) byte = static_cast<unsigned char>(random());
    const std::uint64_t first = hash_in_pieces(message, random);
    for (int split = 0; split < 8; ++split) EXPECT_EQ(hash_in_pieces(message, random), first) << length;
    if (length % 8 != 0) continue;
    SipHash13 words(3, 9);
    for (std::size_t at = 0; at < length; at += 8) {
      std::uint64_t word = 0;
      for (std::size_t i = 0; i < 8; ++i) word |= std::uint64_t{message[at + i]} << (8 * i);
      words.write_u64(word);
    }
    EXPECT_EQ(words.finish(), first) << length;
  }
  // The length is part of the padding: a trailing zero byte changes the hash.
  SipHash13 one(3, 9), two(3, 9);
  one.write_bytes(0x41, 1);
  two.write_bytes(0x41, 2);
  EXPECT_NE(one.finish(), two.finish());
}

}  // namespace
}  // namespace quarvel::platform
