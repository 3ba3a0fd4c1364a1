/*
 * Implements sets of integers below a fixed `len`, packed into 64-bit words with member i at bit i
 * % 64 of word i / 64, and set algorithms built on them. Operations on two sets work over the
 * words both have and don't resize the left one. Emptiness, count and hash read whole words
 * without regard to `len`, so they depend on the bits past `len` being zero; `mask_tail` clears
 * those in the last partial word. The free functions at the end share repeated differences,
 * summarize unions and compute signatures.
 */
#include "ds/bit_set.hpp"

#include <algorithm>
#include <bit>

#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::ds {
namespace {

// Rounds up: 0 gives 0, 64 gives 1 and 65 gives 2.
std::uint64_t word_count(std::uint64_t n) { return (n + 63) / 64; }

// Guards against a word vector shorter than `len` calls for; callers have checked i against `len`
// already.
std::uint64_t& word_at(std::vector<std::uint64_t>& words, std::uint64_t i) {
  if (i / 64 >= words.size()) internal_stop("bit set word index out of range");
  return words[i / 64];
}

}  // namespace

bool BitSet::contains(std::uint64_t i) const {
  if (i >= len) return false;
  if (i / 64 >= words.size()) internal_stop("bit set word index out of range");
  return (words[i / 64] >> (i % 64)) & 1;
}

// An index at or past `len` is ignored without a sign; `set_bit` is the form that stops on it.
void BitSet::insert(std::uint64_t i) {
  if (i < len) word_at(words, i) |= std::uint64_t{1} << (i % 64);
}

// False means either that i was present already or that it is out of range, so it is no proof of
// membership.
bool BitSet::insert_new(std::uint64_t i) {
  if (i >= len) return false;
  std::uint64_t& w = word_at(words, i);
  std::uint64_t bit = std::uint64_t{1} << (i % 64);
  bool fresh = !(w & bit);
  w |= bit;
  return fresh;
}

void BitSet::set_bit(std::uint64_t i) {
  if (i >= len) internal_stop("bit index " + std::to_string(i) + " out of range for a set of " + std::to_string(len));
  insert(i);
}

void BitSet::remove(std::uint64_t i) {
  if (i < len) word_at(words, i) &= ~(std::uint64_t{1} << (i % 64));
}

bool BitSet::is_empty() const {
  return std::all_of(words.begin(), words.end(), [](std::uint64_t w) { return w == 0; });
}

std::uint64_t BitSet::popcount() const {
  std::uint64_t n = 0;
  for (std::uint64_t w : words) n += static_cast<std::uint64_t>(std::popcount(w));
  return n;
}

// Reports whether a word of this set changed. Words that only `other` has are ignored, so members
// there are neither added nor reported.
bool BitSet::union_with(const BitSet& other) {
  bool changed = false;
  std::size_t n = std::min(words.size(), other.words.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t merged = words[i] | other.words[i];
    changed |= merged != words[i];
    words[i] = merged;
  }
  return changed;
}

void BitSet::intersect_with(const BitSet& other) {
  std::size_t n = std::min(words.size(), other.words.size());
  for (std::size_t i = 0; i < n; ++i) words[i] &= other.words[i];
  // Words that `other` lacks count as empty, so nothing of this set survives there.
  for (std::size_t i = n; i < words.size(); ++i) words[i] = 0;
}

bool BitSet::intersects(const BitSet& other) const {
  std::size_t n = std::min(words.size(), other.words.size());
  for (std::size_t i = 0; i < n; ++i)
    if (words[i] & other.words[i]) return true;
  return false;
}

void BitSet::mask_tail() {
  // For len 70 the second word is masked with 2^6 - 1, which keeps 64 to 69. A multiple of 64 must
  // be skipped: its mask would be 0 and would wipe a full word.
  if (!words.empty() && len % 64 != 0 && word_count(len) <= words.size())
    words[word_count(len) - 1] &= (std::uint64_t{1} << (len % 64)) - 1;
}

std::vector<std::uint64_t> BitSet::members() const {
  std::vector<std::uint64_t> out;
  for_each([&](std::uint64_t i) { out.push_back(i); });
  return out;
}

std::string BitSet::debug_string() const {
  std::string out = "BitSet { words: [";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(words[i]);
  }
  out += "], len: " + std::to_string(len) + " }";
  return out;
}

std::size_t BitSetHash::operator()(const BitSet& s) const {
  platform::MultiplicativeHasher h;
  h.add_word(s.words.size());
  for (std::uint64_t w : s.words) h.add_word(w);
  h.add_word(s.len);
  std::uint64_t v = h.finish();
  // Folds higher bits into the lower ones, so that a table which picks its slot by the low bits
  // sees them too.
  return static_cast<std::size_t>(v ^ (v >> 29));
}

BitSet bitset_new_zeroed(std::uint64_t n) { return BitSet{std::vector<std::uint64_t>(word_count(n), 0), n}; }

BitSet bitset_difference(const BitSet& a, const BitSet& b) {
  BitSet out = a;
  std::size_t n = std::min(a.words.size(), b.words.size());
  for (std::size_t i = 0; i < n; ++i) out.words[i] &= ~b.words[i];
  // Removing members can't set a bit; the mask clears bits past `len` that were copied from `a`.
  if (!out.words.empty() && a.len % 64 != 0) out.words.back() &= (std::uint64_t{1} << (a.len % 64)) - 1;
  return out;
}

BitSet bitset_or(const BitSet& a, const BitSet& b) {
  BitSet out = a;
  out.union_with(b);
  return out;
}

BitSet bitset_and(const BitSet& a, const BitSet& b) {
  BitSet out = a;
  out.intersect_with(b);
  return out;
}

// Positions at or past the set's `len` come out false, and an empty or reversed range gives an
// empty vector.
std::vector<bool> bitset_range_to_bools(const BitSet& set, std::uint64_t start, std::uint64_t end) {
  std::vector<bool> out;
  if (end <= start) return out;
  out.reserve(end - start);
  for (std::uint64_t i = start; i < end; ++i) out.push_back(set.contains(i));
  return out;
}

// Missing words are read as zero and surplus ones dropped. A word 0xFF with n = 4 keeps 0x0F, the
// members 0 to 3.
BitSet bitset_truncated_copy(std::span<const std::uint64_t> words, std::uint64_t n) {
  BitSet out = bitset_new_zeroed(n);
  std::size_t keep = std::min<std::size_t>(words.size(), out.words.size());
  std::copy_n(words.begin(), keep, out.words.begin());
  out.mask_tail();
  return out;
}

// Gives each i in [lo, hi) the index in `sets` of the base minus i's restriction, or none when the
// base lacks i. Index 0 stands for the base with nothing removed, so `sets` must arrive with that
// entry filled; otherwise the first difference would take index 0. `seen` is keyed by the
// restriction and carries over between calls, so it fits only the same base and the same `sets`.
std::vector<std::optional<std::size_t>> intern_set_differences(
    const BitSet& base, const absl::btree_map<std::uint32_t, BitSet>& restrictions, std::vector<BitSet>& sets,
    platform::FlatHashMap<BitSet, std::size_t, BitSetHash>& seen, std::uint32_t lo, std::uint32_t hi) {
  std::vector<std::optional<std::size_t>> out;
  for (std::uint64_t i = lo; i < hi; ++i) {
    if (!base.contains(i)) {
      out.emplace_back();
      continue;
    }
    auto it = restrictions.find(static_cast<std::uint32_t>(i));
    if (it == restrictions.end() || it->second.is_empty()) {
      out.emplace_back(0);
      continue;
    }
    // The size before the append is the index the new difference will get. A restriction met
    // before reuses its entry and computes nothing.
    auto [slot, inserted] = seen.try_emplace(it->second, sets.size());
    if (inserted) sets.push_back(bitset_difference(base, it->second));
    out.emplace_back(slot->second);
  }
  return out;
}

namespace {

void add_members_below(BitSet& set, const std::vector<std::uint32_t>& members, std::uint64_t n) {
  for (std::uint32_t m : members)
    if (m < n) set.insert(m);
}

SetSummaryUnion classify(BitSet&& set, const BitSet& full) {
  if (set == full) return {SetSummaryUnion::Kind::All, {}};
  return {SetSummaryUnion::Kind::Explicit, std::move(set)};
}

}  // namespace

// Yields one summary per group, in group order. An index past the table counts as an empty entry,
// and an empty group gives Empty. `full` is the set that counts as All and needs the same `len` as
// the sets of size n built here to match them. With full {1, 2, 3}, the entries {1} and {2, 3}
// together give All.
std::vector<SetSummaryUnion> union_set_summaries(std::span<const SetSummary> table, std::uint64_t n,
                                                 const BitSet& full,
                                                 std::span<const std::vector<std::size_t>> groups) {
  using In = SetSummary::Kind;
  using Out = SetSummaryUnion::Kind;
  std::vector<SetSummaryUnion> out;
  out.reserve(groups.size());
  for (const auto& group : groups) {
    if (group.size() == 1) {
      std::size_t k = group[0];
      if (k >= table.size() || table[k].kind == In::Empty) {
        out.push_back({Out::Empty, {}});
      } else if (table[k].kind == In::All) {
        out.push_back({Out::All, {}});
      } else {
        BitSet set = bitset_new_zeroed(n);
        add_members_below(set, table[k].members, n);
        // A single explicit entry stays explicit even when nothing survives.
        out.push_back(classify(std::move(set), full));
      }
      continue;
    }
    BitSet set = bitset_new_zeroed(n);
    bool all = false;
    for (std::size_t k : group) {
      if (k >= table.size() || table[k].kind == In::Empty) continue;
      if (table[k].kind == In::All) {
        all = true;
        break;
      }
      add_members_below(set, table[k].members, n);
      // Checked after each entry so that the rest of the group can be skipped once the union is
      // complete.
      if (set == full) {
        all = true;
        break;
      }
    }
    if (all) out.push_back({Out::All, {}});
    else if (set.is_empty()) out.push_back({Out::Empty, {}});
    else out.push_back(classify(std::move(set), full));
  }
  return out;
}

// Hashes the values that are not excluded, in order, into 128 bits, returned low half first. Order
// and repeats matter. With no excluded set all values count, as do values past that set's `len`.
// The values 3, 5, 3 without 5 give the same signature as 3, 3.
std::pair<std::uint64_t, std::uint64_t> signature_excluding_bitset(std::span<const std::uint64_t> values,
                                                                   const BitSet* excluded) {
  using u128 = unsigned __int128;
  auto fmix = [](u128 x) {
    x ^= x >> 33;
    x *= u128{0xff51afd7ed558ccdULL};
    x ^= x >> 33;
    x *= u128{0xc4ceb9fe1a85ec53ULL};
    x ^= x >> 33;
    return x;
  };
  auto counted = [&](std::uint64_t v) { return !excluded || !excluded->contains(v); };
  std::uint64_t n = 0;
  // The count seeds the chain and so has to be known before the first value is mixed in, hence the
  // two passes.
  for (std::uint64_t v : values) n += counted(v) ? 1 : 0;
  u128 s = fmix(u128{n} ^ u128{0xf0c7f0c7f0c7f0c7ULL});
  for (std::uint64_t v : values)
    if (counted(v)) s = fmix(s ^ ((u128{v} << 17) + u128{0x9e3779b97f4a7c15ULL}));
  return {static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(s >> 64)};
}

}  // namespace quarvel::ds
