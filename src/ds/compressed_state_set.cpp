/*
 * Turns sets of NFA states into hashable keys and gathers the successors of such a set byte by
 * byte. States enter a scratch set, which is compressed into a sorted list of its non-zero words;
 * the successor pass walks such a list and fills one scratch set per byte. A separate pass
 * rewrites the byte sets of the transitions as class sets, and the successor pass run on those
 * indexes its scratch sets by class.
 */
#include "ds/compressed_state_set.hpp"

#include <algorithm>

#include "platform/flat_hash.hpp"

#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::ds {

std::vector<std::uint64_t> CompressedStateSet::members() const {
  std::vector<std::uint64_t> out;
  for_each([&](std::uint64_t s) { out.push_back(s); });
  return out;
}

void StateSetScratch::insert(std::uint64_t state) {
  std::uint64_t index = state / 64;
  if (index >= words_.size()) internal_stop("state set word index out of range");
  std::uint64_t& w = words_[index];
  // A word is listed when it turns from zero to non-zero, so an index appears once until the next
  // clear; state 130 becomes bit 2 of word 2.
  if (w == 0) touched_.push_back(static_cast<std::uint32_t>(index));
  w |= std::uint64_t{1} << (state % 64);
}

void StateSetScratch::clear() {
  for (std::uint32_t index : touched_) words_[index] = 0;
  touched_.clear();
}

CompressedStateSet StateSetScratch::compress() const {
  CompressedStateSet out;
  out.entries.reserve(touched_.size());
  bool sorted = true;
  for (std::size_t i = 0; i < touched_.size(); ++i) {
    std::uint32_t index = touched_[i];
    std::uint64_t word = words_[index];
    out.entries.emplace_back(index, word);
    // XOR does not depend on order, so the hash taken in touch order equals that of the sorted
    // entries, and the same states inserted in another order give an equal key.
    out.hash ^= (std::uint64_t{index} * platform::MULTIPLICATIVE_HASH_CONSTANT) ^ (word * 0x9e3779b97f4a7c15ULL);
    if (i > 0 && index < touched_[i - 1]) sorted = false;
  }
  if (!sorted)
    std::stable_sort(out.entries.begin(), out.entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Nothing is reset here: the scratch sets, `touched` and `seen` add up across calls, so the caller
// clears all three together before an unrelated state set.
void accumulate_successors(const CompressedStateSet& states,
                           std::span<const std::vector<ByteSetTransition>> transitions,
                           std::span<StateSetScratch> per_byte, std::vector<std::uint8_t>& touched,
                           std::array<bool, 256>& seen) {
  if (per_byte.size() < 256) internal_stop("successor accumulation needs one scratch set per byte");
  states.for_each([&](std::uint64_t s) {
    if (s >= transitions.size()) internal_stop("NFA state index out of range");
    for (const ByteSetTransition& t : transitions[s]) {
      for (unsigned w = 0; w < 4; ++w) {
        std::uint64_t bits = t.bytes[w];
        while (bits) {
          auto b = static_cast<std::uint8_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
          bits &= bits - 1;
          if (!seen[b]) {
            seen[b] = true;
            touched.push_back(b);
          }
          per_byte[b].insert(t.target);
        }
      }
    }
  });
}

namespace {
struct ByteSetHash {
  std::size_t operator()(const std::array<std::uint64_t, 4>& s) const {
    platform::MultiplicativeHasher h;
    for (std::uint64_t w : s) h.add_word(w);
    return static_cast<std::size_t>(h.finish() ^ (h.finish() >> 29));
  }
};
}  // namespace

void translate_byte_sets(std::span<std::vector<ByteSetTransition>> transitions, std::span<const std::uint8_t> classes) {
  platform::FlatHashMap<std::array<std::uint64_t, 4>, std::array<std::uint64_t, 4>, ByteSetHash> translated;
  for (auto& list : transitions) {
    for (ByteSetTransition& t : list) {
      // Equal byte sets are translated once, and the map keeps its own copy of the key, so
      // overwriting `t.bytes` below leaves it intact. If bytes 65 and 66 both have class 3, the
      // two collapse into bit 3 of word 0.
      auto [it, inserted] = translated.try_emplace(t.bytes);
      if (inserted) {
        std::array<std::uint64_t, 4> out{};
        for (unsigned w = 0; w < 4; ++w) {
          std::uint64_t bits = t.bytes[w];
          while (bits) {
            unsigned b = w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
            bits &= bits - 1;
            if (b >= classes.size()) internal_stop("byte class map is shorter than the byte set");
            std::uint8_t c = classes[b];
            out[c / 64] |= std::uint64_t{1} << (c % 64);
          }
        }
        it->second = out;
      }
      t.bytes = it->second;
    }
  }
}

}  // namespace quarvel::ds
