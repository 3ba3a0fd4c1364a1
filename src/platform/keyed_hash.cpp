/*
 * Hashes small integers with SipHash under per-map keys; fresh() hands out the keys and
 * siphash13_u64 mixes them with the value, using no state shared between threads.
 */
#include "platform/keyed_hash.hpp"

#include <bit>
#include <random>

namespace quarvel::platform {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
};

struct ThreadSeed {
  std::uint64_t k0;
  std::uint64_t k1;
  ThreadSeed() {
    std::random_device device;
    k0 = (std::uint64_t{device()} << 32) ^ device();
    k1 = (std::uint64_t{device()} << 32) ^ device();
  }
};

}  // namespace

KeyedHashKeys KeyedHashKeys::fresh() {
  thread_local ThreadSeed seed;
  KeyedHashKeys keys{seed.k0, seed.k1};
  // Stepped after the copy, so the first map gets the drawn seed itself; k1 stays the same for the
  // whole thread.
  seed.k0 += 1;  // each new map of this thread gets the next key
  return keys;
}

// SipHash-1-3 of a message of at most 7 bytes held in `value` (little-endian).
std::uint64_t siphash13_u64(const KeyedHashKeys& keys, std::uint64_t value, unsigned byte_count) {
  SipState s{keys.k0 ^ 0x736f6d6570736575ULL, keys.k1 ^ 0x646f72616e646f6dULL,
             keys.k0 ^ 0x6c7967656e657261ULL, keys.k1 ^ 0x7465646279746573ULL};
  // The length fills the top byte, so value must stay below 2^56: key 1 with 4 bytes gives
  // 0x0400000000000001.
  std::uint64_t last = (std::uint64_t{byte_count} << 56) | value;
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quarvel::platform
