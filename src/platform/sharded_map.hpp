// The sharded concurrent hash map of the process-wide interners, and the
// keyed SipHash-1-3 that spreads its keys.
//
// A map is a fixed array of shards, each a platform::FlatHashMap behind its
// own reader-writer lock. The shard count is the smallest power of two that
// is at least four times the hardware thread count (4 when unknown), never
// below 2. Each map draws a random SipHash key when it is created; callers
// hash a key once, before taking any lock, and hand that hash both to the
// shard choice (its top bits) and to the shard's table (its stored-hash
// functor), so no key is hashed twice. Callers hold at most one shard lock
// at a time. Used by the token-set and weight interners (src/ds).
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

namespace quarvel::platform {

// SipHash-1-3 over a stream of 64-bit little-endian words, or of bytes a
// few at a time (a message hashed as it is made, with no buffer).
class SipHash13 {
 public:
  SipHash13(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write_u64(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
    bytes_ += 8;
  }
  // The low `count` bytes (1 to 8) of `value`, little-endian; its other bytes
  // are zero. `finish` pads the last partial word as SipHash pads a message;
  // `write_u64` is then for word boundaries only.
  void write_bytes(std::uint64_t value, unsigned count) {
    const unsigned used = static_cast<unsigned>(bytes_ % 8);
    pending_ |= value << (8 * used);
    bytes_ += count;
    if (used + count < 8) return;
    v3_ ^= pending_;
    round();
    v0_ ^= pending_;
    const unsigned taken = 8 - used;
    pending_ = taken < 8 ? value >> (8 * taken) : 0;
  }
  std::uint64_t finish() {
    std::uint64_t b = (static_cast<std::uint64_t>(bytes_ & 0xff) << 56) | pending_;
    v3_ ^= b;
    round();
    v0_ ^= b;
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t bytes_ = 0;
  std::uint64_t pending_ = 0;  // the bytes of a partial word
};

struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
  static SipKey random() {
    std::random_device rd;
    auto word = [&] { return (static_cast<std::uint64_t>(rd()) << 32) ^ rd(); };
    return SipKey{word(), word()};
  }
  SipHash13 hasher() const { return SipHash13(k0, k1); }
};

inline std::size_t default_shard_count() {
  unsigned hw = std::thread::hardware_concurrency();
  std::size_t want = hw == 0 ? 4 : static_cast<std::size_t>(hw) * 4;
  std::size_t n = std::bit_ceil(want);
  return n < 2 ? 2 : n;
}

// Shards of `Table` (an absl map type) with a lock each.
template <typename Table>
class ShardedMap {
 public:
  struct Shard {
    mutable std::shared_mutex lock;
    Table table;
  };

  ShardedMap() : key_(SipKey::random()), shard_count_(default_shard_count()),
                 shift_(64 - std::countr_zero(shard_count_)),
                 shards_(new Shard[shard_count_]) {}

  const SipKey& key() const { return key_; }
  std::size_t shard_count() const { return shard_count_; }
  Shard& shard_for(std::uint64_t hash) { return shards_[hash >> shift_]; }
  Shard& shard(std::size_t i) { return shards_[i]; }

 private:
  SipKey key_;
  std::size_t shard_count_;
  int shift_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace quarvel::platform
