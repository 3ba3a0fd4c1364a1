// GroupSet: the set of group ids that a lexer DFA state accepts (its
// finalizers) or can still reach (its possible futures), over a universe of
// `len` ids (the DFA's group count).
//
// A DFA of n groups has on the order of n states, so n-bit sets per state
// would make the lexer quadratic in the terminal count; most states of such a
// DFA hold a handful of groups. A set is therefore held in one of two forms,
// chosen from its content alone (so equal sets always have equal forms and
// equality compares forms): words, as a `ds::BitSet`, when the universe is
// small (at most `GROUP_SET_WORDS_LEN` ids) or the set is dense (a member per
// 32 ids or more); otherwise its sorted distinct ids. A set never takes more
// room than the smaller of the two forms plus a constant. Ordinary grammars
// have small universes, so their sets are always words and the per-token
// callers that hand a set to the parser take it as it is (`dense`).
//
// Ids at or beyond `len` are never members: `insert` and `union_with` drop
// them, `set_bit` stops. The saved form is always the word form
// (`word_count` words and `len`), which `word` yields without building it.
//
// A copy shares its members with the set it was made from until either one
// changes (the one that changes takes a copy of its own first): a lexer DFA
// has a hundred thousand states whose sets are mostly a few values (nothing,
// or the one terminal of a key list), and each state would otherwise hold a
// heap copy of them. A change that leaves a set as it was copies nothing.
// Sets shared that way may be read from many threads at once; a set is
// changed by one thread only, as any value is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ds/bit_set.hpp"

namespace quarvel::automata::lexer {

inline constexpr std::uint64_t GROUP_SET_WORDS_LEN = 4096;

class GroupSet {
 public:
  GroupSet() = default;
  // The empty set over `len` ids.
  explicit GroupSet(std::uint64_t len);
  // Bits at or beyond `len` are dropped; missing words read as zero.
  static GroupSet from_bits(const ds::BitSet& bits);
  // The same from the words alone: a loaded lexer holds a set per state
  // and kind, so its words go straight into the form the set settles in.
  static GroupSet from_words(std::span<const std::uint64_t> words, std::uint64_t len);
  // The same set from its word form (builders of small DFAs write them so).
  GroupSet(const ds::BitSet& bits) : GroupSet(from_bits(bits)) {}  // NOLINT(google-explicit-constructor)
  // `ids` ascending and distinct; ids at or beyond `len` are dropped.
  static GroupSet from_sorted_ids(std::uint64_t len, std::vector<std::uint32_t> ids);
  // Any order, repeats allowed.
  static GroupSet from_ids(std::uint64_t len, std::vector<std::uint32_t> ids);

  std::uint64_t len() const { return len_; }
  std::uint64_t popcount() const { return count_; }
  bool is_empty() const { return count_ == 0; }
  bool any() const { return count_ != 0; }
  bool contains(std::uint64_t g) const;
  // Whether a member has its bit set in `words` (absent words read as zero).
  bool meets_words(std::span<const std::uint64_t> words) const;
  // The same over the word form of `other` (its words only, as
  // `ds::BitSet::intersects` reads them).
  bool intersects(const ds::BitSet& other) const { return meets_words(other.words); }
  // The lowest member, if any.
  std::optional<std::uint32_t> first() const;

  void insert(std::uint64_t g);
  // Stops (internal error) for an id at or beyond `len`.
  void set_bit(std::uint64_t g);
  void remove(std::uint64_t g);
  // Reports whether a member was added.
  bool union_with(const GroupSet& other);
  // The members below `len` (a set of that length).
  GroupSet truncated(std::uint64_t len) const;
  // The same in place, for `len` at most the current length: equal to
  // `truncated(len)`, without building a second set.
  void truncate(std::uint64_t len);

  // Members in ascending order.
  template <typename F>
  void for_each(F&& f) const {
    if (!words_form_) {
      for (std::uint32_t g : held().ids) f(std::uint64_t{g});
      return;
    }
    held().bits.for_each(f);
  }
  std::vector<std::uint64_t> members() const;

  // The word form when the set is held as words, else null.
  const ds::BitSet* dense() const { return words_form_ ? &held().bits : nullptr; }
  // The word form: the held one, or `scratch` filled with it.
  const ds::BitSet& bits(ds::BitSet& scratch) const;
  ds::BitSet to_bitset() const;
  std::uint64_t word_count() const { return (len_ + 63) / 64; }
  std::uint64_t word(std::uint64_t w) const;

  std::string debug_string() const;
  friend bool operator==(const GroupSet& a, const GroupSet& b);

 private:
  // The members in the form the set holds (the other one empty).
  struct Members {
    ds::BitSet bits;                 // the word form
    std::vector<std::uint32_t> ids;  // the id form
  };

  static bool wants_words(std::uint64_t len, std::uint64_t count);
  static const Members& no_members();
  void settle();
  const Members& held() const { return members_ ? *members_ : no_members(); }
  // The members, this set's own: copied first while another set shares them.
  Members& own();
  // Fresh members in place of the held ones, which are not read again.
  Members& replace();

  std::uint64_t len_ = 0;
  std::uint64_t count_ = 0;
  bool words_form_ = true;
  // Null while nothing is held (a set of no universe, or a moved-from one).
  std::shared_ptr<Members> members_;
};

struct GroupSetHash {
  std::size_t operator()(const GroupSet& s) const;
};

}  // namespace quarvel::automata::lexer
