/*
 * Implements a set of group ids that switches between a bit-word form and a sorted-id form while
 * sharing its members between copies. Reads go through `held()`; a change goes through `own()`,
 * which keeps the current members, or `replace()`, which discards them. `count_`, `words_form_`
 * and the members must stay in step, so a mutator updates the members and the count first, then
 * calls `settle()` wherever the change can call for the other form. References taken from `held()`
 * before `own()`, `replace()` or `settle()` may be stale afterwards.
 */
#include "automata/lexer/group_set.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::automata::lexer {

namespace {

// A member per 32 ids: four bytes an id against one bit per id.
constexpr std::uint64_t IDS_PER_WORD_FORM_MEMBER = 32;

}  // namespace

GroupSet::GroupSet(std::uint64_t len) : len_(len) {
  words_form_ = wants_words(len, 0);
  // Above `GROUP_SET_WORDS_LEN` an empty set starts in the id form and allocates nothing:
  // `members_` stays null, `held()` reads the common empty value, and `own()` allocates on the
  // first insert.
  if (words_form_) replace().bits = ds::bitset_new_zeroed(len);
}

const GroupSet::Members& GroupSet::no_members() {
  static const Members none;
  return none;
}

// A null `members_` in word form gets zeroed words for the whole of `len_`, because callers index
// straight into the words without checking their size.
GroupSet::Members& GroupSet::own() {
  if (!members_) {
    members_ = std::make_shared<Members>();
    if (words_form_) members_->bits = ds::bitset_new_zeroed(len_);
  } else if (members_.use_count() != 1) {
    members_ = std::make_shared<Members>(*members_);
  } else {
    // The last other holder may have let go on another thread just now:
    // its reads come before the writes that follow.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *members_;
}

// The result has both forms empty, even when the old allocation is reused, so the caller must have
// finished reading the old members and must fill the form that `words_form_` names or is about to
// name.
GroupSet::Members& GroupSet::replace() {
  if (members_ && members_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    *members_ = Members{};
  } else {
    members_ = std::make_shared<Members>();
  }
  return *members_;
}

// With `len` 6400, 200 members give 200 * 32 = 6400 and choose words (800 bytes either way); 199
// give 6368 and choose ids. The result depends on nothing but the two arguments, which equality
// and hashing rely on.
bool GroupSet::wants_words(std::uint64_t len, std::uint64_t count) {
  return len <= GROUP_SET_WORDS_LEN || count * IDS_PER_WORD_FORM_MEMBER >= len;
}

// Moves the set to the form its content calls for.
void GroupSet::settle() {
  // Reads `len_` and `count_`, so both must already hold their new values. The new form is built
  // completely from `held()` before `replace()` drops the old one.
  const bool words = wants_words(len_, count_);
  if (words == words_form_) return;
  if (words) {
    ds::BitSet bits = ds::bitset_new_zeroed(len_);
    for (std::uint32_t g : held().ids) bits.words[g / 64] |= std::uint64_t{1} << (g % 64);
    replace().bits = std::move(bits);
  } else {
    std::vector<std::uint32_t> ids;
    ids.reserve(count_);
    held().bits.for_each([&](std::uint64_t g) { ids.push_back(static_cast<std::uint32_t>(g)); });
    replace().ids = std::move(ids);
  }
  words_form_ = words;
}

GroupSet GroupSet::from_bits(const ds::BitSet& bits) { return from_words(bits.words, bits.len); }

// Counts the members first, since the count decides the form, and then fills that form directly
// with no conversion afterwards.
GroupSet GroupSet::from_words(std::span<const std::uint64_t> words, std::uint64_t len) {
  GroupSet out;
  out.len_ = len;
  const auto total = static_cast<std::size_t>((len + 63) / 64);
  const std::size_t held = std::min(words.size(), total);
  // The members of word `w`, those at or beyond `len` dropped.
  auto members_of = [&](std::size_t w) {
    const std::uint64_t word = words[w];
    // For `len` 70 there are two words and the last keeps its low 6 bits. A `len` that is a
    // multiple of 64 skips the mask, which would come out as zero and erase the whole last word.
    return w + 1 == total && len % 64 != 0 ? word & ((std::uint64_t{1} << (len % 64)) - 1) : word;
  };
  for (std::size_t w = 0; w < held; ++w)
    if (const std::uint64_t m = members_of(w); m != 0) out.count_ += static_cast<std::uint64_t>(std::popcount(m));
  out.words_form_ = wants_words(len, out.count_);
  Members& members = out.replace();
  if (out.words_form_) {
    members.bits = ds::bitset_new_zeroed(len);
    for (std::size_t w = 0; w < held; ++w) members.bits.words[w] = members_of(w);
    return out;
  }
  members.ids.reserve(static_cast<std::size_t>(out.count_));
  for (std::size_t w = 0; w < held; ++w)
    for (std::uint64_t m = members_of(w); m != 0; m &= m - 1)
      members.ids.push_back(static_cast<std::uint32_t>(64 * w + static_cast<std::size_t>(std::countr_zero(m))));
  return out;
}

// Trimming from the back is enough because the ids ascend. They must also be distinct, since
// `count_` is taken from the vector's size.
GroupSet GroupSet::from_sorted_ids(std::uint64_t len, std::vector<std::uint32_t> ids) {
  while (!ids.empty() && ids.back() >= len) ids.pop_back();
  GroupSet out;
  out.len_ = len;
  out.count_ = ids.size();
  out.words_form_ = wants_words(len, out.count_);
  Members& members = out.replace();
  if (!out.words_form_) {
    members.ids = std::move(ids);
    return out;
  }
  members.bits = ds::bitset_new_zeroed(len);
  for (std::uint32_t g : ids) members.bits.words[g / 64] |= std::uint64_t{1} << (g % 64);
  return out;
}

GroupSet GroupSet::from_ids(std::uint64_t len, std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return from_sorted_ids(len, std::move(ids));
}

bool GroupSet::contains(std::uint64_t g) const {
  // Tested before the cast below, so an id beyond the universe is not narrowed to 32 bits and
  // mistaken for a smaller member.
  if (g >= len_) return false;
  if (words_form_) return held().bits.contains(g);
  const std::vector<std::uint32_t>& ids = held().ids;
  return std::binary_search(ids.begin(), ids.end(), static_cast<std::uint32_t>(g));
}

bool GroupSet::meets_words(std::span<const std::uint64_t> words) const {
  if (words_form_) {
    const std::vector<std::uint64_t>& mine = held().bits.words;
    const std::size_t common = std::min(mine.size(), words.size());
    for (std::size_t w = 0; w < common; ++w) {
      if ((mine[w] & words[w]) != 0) return true;
    }
    return false;
  }
  for (std::uint32_t g : held().ids) {
    // The ids ascend, so once one lies past the given words, the rest do too.
    if (g / 64 >= words.size()) return false;
    if ((words[g / 64] >> (g % 64)) & 1) return true;
  }
  return false;
}

std::optional<std::uint32_t> GroupSet::first() const {
  if (count_ == 0) return std::nullopt;
  if (!words_form_) return held().ids.front();
  const std::vector<std::uint64_t>& words = held().bits.words;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (words[w] != 0) return static_cast<std::uint32_t>(w * 64 + std::countr_zero(words[w]));
  }
  return std::nullopt;
}

void GroupSet::insert(std::uint64_t g) {
  // The membership test comes before `own()`, so inserting a present id neither copies shared
  // members nor disturbs `count_`.
  if (g >= len_ || contains(g)) return;
  // No `settle()` here: adding a member can only strengthen the case for words. In the id form
  // below, the insert may reach the threshold and convert the set.
  if (words_form_) {
    own().bits.insert_new(g);
    ++count_;
    return;
  }
  std::vector<std::uint32_t>& ids = own().ids;
  const auto id = static_cast<std::uint32_t>(g);
  ids.insert(std::lower_bound(ids.begin(), ids.end(), id), id);
  ++count_;
  settle();
}

void GroupSet::set_bit(std::uint64_t g) {
  if (g >= len_) internal_stop("bit index " + std::to_string(g) + " out of range for a set of " + std::to_string(len_));
  insert(g);
}

void GroupSet::remove(std::uint64_t g) {
  if (!contains(g)) return;
  if (words_form_) {
    own().bits.remove(g);
  } else {
    std::vector<std::uint32_t>& ids = own().ids;
    ids.erase(std::lower_bound(ids.begin(), ids.end(), static_cast<std::uint32_t>(g)));
  }
  --count_;
  // A removal can take a word-form set below the threshold, as when a universe of 6400 drops from
  // 200 members to 199 and goes back to ids.
  settle();
}

bool GroupSet::union_with(const GroupSet& other) {
  const std::uint64_t before = count_;
  if (words_form_) {
    if (const ds::BitSet* theirs = other.dense(); theirs && other.len_ == len_) {
      // Words are taken as this set's own from the first one that grows.
      const std::vector<std::uint64_t>& mine = held().bits.words;
      std::size_t w = 0;
      while (w < mine.size() && (theirs->words[w] & ~mine[w]) == 0) ++w;
      if (w == mine.size()) return false;
      // Fetched anew because `own()` may have moved this set to a private copy, leaving `mine` on
      // the members still shared with others.
      std::vector<std::uint64_t>& words = own().bits.words;
      for (; w < words.size(); ++w) {
        // Just the bits not yet present are counted, which keeps `count_` exact without recounting
        // the whole set.
        const std::uint64_t added = theirs->words[w] & ~words[w];
        words[w] |= added;
        count_ += static_cast<std::uint64_t>(std::popcount(added));
      }
    } else {
      other.for_each([&](std::uint64_t g) {
        if (g < len_ && !held().bits.contains(g)) {
          own().bits.insert_new(g);
          ++count_;
        }
      });
    }
    return count_ != before;
  }
  if (other.count_ == 0) return false;
  // Merges two ascending sequences, writing an id found in both once. Own ids {2, 5, 9} with {5,
  // 7} give 2, 5, 7 and then the remaining 9: four entries against three, so the set grew.
  std::vector<std::uint32_t> merged;
  merged.reserve(count_ + other.count_);
  const std::vector<std::uint32_t>& ids = held().ids;
  auto mine = ids.begin();
  other.for_each([&](std::uint64_t g) {
    if (g >= len_) return;
    const auto id = static_cast<std::uint32_t>(g);
    while (mine != ids.end() && *mine < id) merged.push_back(*mine++);
    if (mine != ids.end() && *mine == id) ++mine;
    merged.push_back(id);
  });
  merged.insert(merged.end(), mine, ids.end());
  // An unchanged size means every id was already here, so the merged list is dropped and the
  // members stay shared. Past this point `replace()` invalidates `ids` and `mine`.
  if (merged.size() == count_) return false;
  count_ = merged.size();
  replace().ids = std::move(merged);
  settle();
  return true;
}

// The form is chosen afresh for the new length: a sparse id-form set over 100000 ids becomes words
// when cut to 4096.
GroupSet GroupSet::truncated(std::uint64_t len) const {
  std::vector<std::uint32_t> ids;
  for_each([&](std::uint64_t g) {
    if (g < len) ids.push_back(static_cast<std::uint32_t>(g));
  });
  return from_sorted_ids(len, std::move(ids));
}

void GroupSet::truncate(std::uint64_t len) {
  if (len >= len_) {
    if (len != len_) internal_stop("group set truncated to a length above its own");
    return;
  }
  if (words_form_) {
    // A shared set copies the words it keeps, not all of them.
    ds::BitSet bits = ds::bitset_truncated_copy(held().bits.words, len);
    count_ = bits.popcount();
    replace().bits = std::move(bits);
  } else {
    std::vector<std::uint32_t>& ids = own().ids;
    ids.erase(std::lower_bound(ids.begin(), ids.end(), static_cast<std::uint32_t>(len)), ids.end());
    count_ = ids.size();
  }
  // Must precede `settle()`, which sizes the word form by `len_` and picks the form from it.
  len_ = len;
  settle();
}

std::vector<std::uint64_t> GroupSet::members() const {
  std::vector<std::uint64_t> out;
  out.reserve(count_);
  for_each([&](std::uint64_t g) { out.push_back(g); });
  return out;
}

// The returned reference points into this set or into `scratch`, so it lasts no longer than either
// stays alive and unchanged. `scratch` is fully overwritten when used, so one can serve many sets
// in turn.
const ds::BitSet& GroupSet::bits(ds::BitSet& scratch) const {
  if (words_form_) return held().bits;
  scratch.len = len_;
  scratch.words.assign(word_count(), 0);
  for (std::uint32_t g : held().ids) scratch.words[g / 64] |= std::uint64_t{1} << (g % 64);
  return scratch;
}

ds::BitSet GroupSet::to_bitset() const {
  ds::BitSet out;
  return bits(out);
}

std::uint64_t GroupSet::word(std::uint64_t w) const {
  if (w >= word_count()) internal_stop("group set word index out of range");
  if (words_form_) return held().bits.words[w];
  const std::vector<std::uint32_t>& ids = held().ids;
  // Jumps to the first id of the word and stops at the first id past it. Ids {5, 130, 133, 200}
  // with `w` 2 start at 130 and set bits 2 and 5, giving 36.
  auto it = std::lower_bound(ids.begin(), ids.end(), static_cast<std::uint32_t>(w * 64));
  std::uint64_t out = 0;
  for (; it != ids.end() && *it / 64 == w; ++it) out |= std::uint64_t{1} << (*it % 64);
  return out;
}

std::string GroupSet::debug_string() const {
  std::string out = "GroupSet { members: [";
  bool first_member = true;
  for_each([&](std::uint64_t g) {
    if (!first_member) out += ", ";
    first_member = false;
    out += std::to_string(g);
  });
  return out + "], len: " + std::to_string(len_) + " }";
}

bool operator==(const GroupSet& a, const GroupSet& b) {
  if (a.len_ != b.len_ || a.count_ != b.count_ || a.words_form_ != b.words_form_) return false;
  // Copies that still share members are equal without a scan. Differing pointers prove nothing: an
  // emptied id-form set may hold an allocation while a fresh one holds null, and both compare as
  // empty below.
  if (a.members_ == b.members_) return true;
  return a.words_form_ ? a.held().bits.words == b.held().bits.words : a.held().ids == b.held().ids;
}

std::size_t GroupSetHash::operator()(const GroupSet& s) const {
  platform::MultiplicativeHasher h;
  h.add_word(s.len());
  h.add_word(s.popcount());
  // The two forms feed different words to the hasher, yet equal sets hash alike because equal
  // length and count imply the same form.
  if (const ds::BitSet* bits = s.dense()) {
    for (std::uint64_t w : bits->words) h.add_word(w);
  } else {
    s.for_each([&](std::uint64_t g) { h.add_word(g); });
  }
  const std::uint64_t v = h.finish();
  return static_cast<std::size_t>(v ^ (v >> 29));
}

}  // namespace quarvel::automata::lexer
