// CompressedStateSet: the key under which lexer NFA subset construction
// identifies a DFA state, and StateSetScratch, the work set it is made from.
//
// A compressed set lists its non-zero 64-bit words as (word index, word) in
// ascending word index, with a hash computed once while it is made (the
// xor over entries of (index * 0x517cc1b727220a95) ^ (word *
// 0x9e3779b97f4a7c15); 0 for the empty set). Equality compares the hash
// first, then the entries; hash maps keyed by compressed sets hash the
// stored value alone.
// The scratch set records which words it touched, so clearing and
// compressing visit only those words, never the whole dense array.
// Callers: the lexer compiler's determinizer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quarvel::ds {

struct CompressedStateSet {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> entries;
  std::uint64_t hash = 0;

  friend bool operator==(const CompressedStateSet& a, const CompressedStateSet& b) {
    return a.hash == b.hash && a.entries == b.entries;
  }
  // Members in ascending order.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [index, word] : entries) {
      std::uint64_t bits = word;
      while (bits) {
        f(static_cast<std::uint64_t>(index) * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits)));
        bits &= bits - 1;
      }
    }
  }
  std::vector<std::uint64_t> members() const;
};

struct CompressedStateSetHash {
  std::size_t operator()(const CompressedStateSet& s) const { return static_cast<std::size_t>(s.hash); }
};

class StateSetScratch {
 public:
  explicit StateSetScratch(std::size_t state_count = 0) : words_((state_count + 63) / 64, 0) {}
  void resize(std::size_t state_count) { words_.assign((state_count + 63) / 64, 0), touched_.clear(); }
  // Stops (internal error) for a state past the dense array.
  void insert(std::uint64_t state);
  void clear();
  bool empty() const { return touched_.empty(); }
  CompressedStateSet compress() const;
  std::span<const std::uint64_t> words() const { return words_; }
  std::span<const std::uint32_t> touched() const { return touched_; }

 private:
  std::vector<std::uint64_t> words_;
  std::vector<std::uint32_t> touched_;
};

// A transition of the byte NFA: a 256-bit byte set (bytes 0-63 in the
// first word) and a target state.
struct ByteSetTransition {
  std::array<std::uint64_t, 4> bytes;
  std::uint32_t target;
};

// For each member state (ascending) and each of its transitions, inserts
// the target into the scratch set of every byte of the transition; bytes
// met for the first time are marked in `seen` and appended to `touched`.
void accumulate_successors(const CompressedStateSet& states,
                           std::span<const std::vector<ByteSetTransition>> transitions,
                           std::span<StateSetScratch> per_byte, std::vector<std::uint8_t>& touched,
                           std::array<bool, 256>& seen);

// Replaces every transition's byte set by the set of the classes of its
// bytes (`classes[b]` is the class of byte b).
void translate_byte_sets(std::span<std::vector<ByteSetTransition>> transitions, std::span<const std::uint8_t> classes);

}  // namespace quarvel::ds
