// The keyed hash of maps whose iteration order must not be predictable:
// SipHash-1-3 over the little-endian bytes of the key, with two 64-bit keys.
//
// `KeyedHashKeys::fresh()` draws a new key pair from the calling thread's
// random seed (seeded once per thread from the system's random source, then
// stepped per map), so every new map gets its own keys and two maps, or two
// runs, iterate their entries in different orders. Callers that need a fixed
// order never use this hash.
#pragma once

#include <cstdint>

namespace quarvel::platform {

struct KeyedHashKeys {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  static KeyedHashKeys fresh();
};

std::uint64_t siphash13_u64(const KeyedHashKeys& keys, std::uint64_t value, unsigned byte_count);

// Hash functor over u32 keys holding its own keys.
struct KeyedU32Hash {
  KeyedHashKeys keys;
  std::uint64_t operator()(std::uint32_t key) const { return siphash13_u64(keys, key, 4); }
};

}  // namespace quarvel::platform
