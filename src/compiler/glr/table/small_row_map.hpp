// SmallRowMap: the per-state row container of the GLR parse table, keyed by
// a terminal or nonterminal id.
//
// Form rule: a map starts as an inline list of at most 8 entries in insertion
// order (a short scan, no allocation, no hashing) and turns, on the insertion
// of a 9th distinct key, into an open-addressing hash form (linear probing,
// the multiplicative hash on the key) holding the 8 entries in list order and
// then the new one. It never goes back. Replacing an existing key's value
// never changes the form. Iteration is list order, or slot order in hash
// form; slot order depends only on the keys and their insertion order, so
// the same inserts always iterate alike (saved tables are reproducible).
// Removal moves the list's last entry into the hole (list form) or shifts
// the following probe run back (hash form), so entry order is not stable
// across removals; the table passes never read meaning into that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "platform/hash.hpp"

namespace quarvel::compiler::glr {

template <typename V>
class SmallRowMap {
 public:
  static constexpr std::size_t LIST_CAPACITY = 8;
  using Entry = std::pair<std::uint32_t, V>;

  std::size_t size() const { return hash_form_ ? entries_.size() : list_.size(); }
  bool empty() const { return size() == 0; }
  bool is_hash_form() const { return hash_form_; }

  const V* find(std::uint32_t key) const {
    if (!hash_form_) {
      for (const Entry& e : list_)
        if (e.first == key) return &e.second;
      return nullptr;
    }
    const std::size_t slot = slot_holding(key);
    return slot == NOT_FOUND ? nullptr : &entries_[slots_[slot] - 1].second;
  }

  // Inserts or replaces; returns the replaced value when the key was present.
  // A moved value is moved once, into its entry (rows of large actions are
  // built a cell at a time); a copied one is copied first, so that it may be
  // a value of this very map.
  std::optional<V> insert(std::uint32_t key, const V& value) {
    V copy = value;
    return insert(key, std::move(copy));
  }
  std::optional<V> insert(std::uint32_t key, V&& value) {
    if (!hash_form_) {
      for (Entry& e : list_) {
        if (e.first == key) return std::exchange(e.second, std::move(value));
      }
      if (list_.size() < LIST_CAPACITY) {
        list_.emplace_back(key, std::move(value));
        return std::nullopt;
      }
      to_hash_form();
    }
    return hash_insert(key, std::move(value));
  }

  // Inserts a key the map does not hold (the caller knows it: keys come
  // ascending, or from the entries of another map), as `insert` would, without
  // looking for the key first. A held key would be entered twice.
  void insert_absent(std::uint32_t key, V&& value) {
    if (!hash_form_) {
      if (list_.size() < LIST_CAPACITY) {
        list_.emplace_back(key, std::move(value));
        return;
      }
      to_hash_form();
    }
    entries_.emplace_back(key, std::move(value));
    place(static_cast<std::uint32_t>(entries_.size()));
    if (entries_.size() * 2 > slots_.size()) grow();
  }

  // Makes the map what inserting its entries, in iteration order, into an
  // empty map makes: the form and order of a row rebuilt from this one (as
  // a renumbering rebuilds it), without moving a value of the hash form.
  void settle_as_reinserted() {
    if (!hash_form_) return;
    std::vector<std::uint32_t> order;
    order.reserve(entries_.size());
    for (const std::uint32_t slot : slots_)
      if (slot != EMPTY) order.push_back(slot);
    if (order.size() <= LIST_CAPACITY) {
      list_.clear();
      for (const std::uint32_t slot : order) list_.push_back(std::move(entries_[slot - 1]));
      hash_form_ = false;
      entries_ = {};
      slots_ = {};
      return;
    }
    // The list form's entries enter 32 slots at the ninth key, one by one
    // with the later ones, and the slots double as `hash_insert` doubles
    // them; which entry a slot names is not observable, only the keys' slot
    // order is.
    slots_.assign(32, EMPTY);
    std::size_t placed = 0;
    for (const std::uint32_t slot : order) {
      place(slot);
      if (++placed * 2 > slots_.size()) grow();
    }
  }

  // Room for `n` entries of the hash form, taken before the inserts so that
  // building a long row moves no entry; the form and the slot order stay as
  // the inserts alone make them.
  void reserve(std::size_t n) {
    if (n > LIST_CAPACITY) entries_.reserve(n);
  }

  // Removes the key; returns its value when it was present.
  std::optional<V> remove(std::uint32_t key) {
    if (!hash_form_) {
      for (std::size_t i = 0; i < list_.size(); ++i) {
        if (list_[i].first != key) continue;
        V value = std::move(list_[i].second);
        if (i + 1 != list_.size()) list_[i] = std::move(list_.back());
        list_.pop_back();
        return value;
      }
      return std::nullopt;
    }
    std::size_t hole = slot_holding(key);
    if (hole == NOT_FOUND) return std::nullopt;
    const std::uint32_t index = slots_[hole] - 1;
    V value = std::move(entries_[index].second);
    // The last entry fills the removed one's place in the entry list; slot
    // positions, which alone decide the iteration order, stay as they are.
    if (index + 1 != entries_.size()) {
      slots_[slot_holding(entries_.back().first)] = index + 1;
      entries_[index] = std::move(entries_.back());
    }
    entries_.pop_back();
    slots_[hole] = EMPTY;
    const std::size_t mask = slots_.size() - 1;
    // Backward shift: an entry after the hole moves into it unless its home
    // slot lies cyclically in (hole, entry], where the probe still finds it.
    for (std::size_t next = (hole + 1) & mask; slots_[next] != EMPTY; next = (next + 1) & mask) {
      const std::size_t home = slot_of(entries_[slots_[next] - 1].first);
      const bool reachable = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (reachable) continue;
      slots_[hole] = slots_[next];
      slots_[next] = EMPTY;
      hole = next;
    }
    return value;
  }

  // f(key, value) in iteration order.
  template <typename F>
  void for_each(F&& f) const {
    if (!hash_form_) {
      for (const Entry& e : list_) f(e.first, e.second);
      return;
    }
    for (const std::uint32_t slot : slots_)
      if (slot != EMPTY) f(entries_[slot - 1].first, entries_[slot - 1].second);
  }
  template <typename F>
  void for_each_mut(F&& f) {
    if (!hash_form_) {
      for (Entry& e : list_) f(e.first, e.second);
      return;
    }
    for (const std::uint32_t slot : slots_)
      if (slot != EMPTY) f(entries_[slot - 1].first, entries_[slot - 1].second);
  }

  // Content equality: the same keys with equal values, whatever the form.
  friend bool operator==(const SmallRowMap& a, const SmallRowMap& b) {
    if (a.size() != b.size()) return false;
    bool equal = true;
    a.for_each([&](std::uint32_t key, const V& value) {
      const V* other = b.find(key);
      if (!other || !(*other == value)) equal = false;
    });
    return equal;
  }

 private:
  // The hash form keeps its entries in a dense list and its open-addressing
  // slots as 1-based positions in that list (0 = empty): rows of thousands
  // of terminals then grow and rehash small slots instead of whole entries.
  static constexpr std::uint32_t EMPTY = 0;
  static constexpr std::size_t NOT_FOUND = ~std::size_t{0};

  std::size_t slot_of(std::uint32_t key) const {
    return static_cast<std::size_t>(platform::hash_word(key) >> 32) & (slots_.size() - 1);
  }

  std::size_t slot_holding(std::uint32_t key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(key); ; i = (i + 1) & mask) {
      if (slots_[i] == EMPTY) return NOT_FOUND;
      if (entries_[slots_[i] - 1].first == key) return i;
    }
  }

  void to_hash_form() {
    hash_form_ = true;
    slots_.assign(32, EMPTY);
    entries_.reserve(2 * LIST_CAPACITY);
    for (Entry& e : list_) hash_insert(e.first, std::move(e.second));
    list_.clear();
  }

  std::optional<V> hash_insert(std::uint32_t key, V&& value) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(key); ; i = (i + 1) & mask) {
      if (slots_[i] == EMPTY) {
        entries_.emplace_back(key, std::move(value));
        slots_[i] = static_cast<std::uint32_t>(entries_.size());
        // Keep the load at most one half so probes stay short.
        if (entries_.size() * 2 > slots_.size()) grow();
        return std::nullopt;
      }
      Entry& e = entries_[slots_[i] - 1];
      if (e.first == key) return std::exchange(e.second, std::move(value));
    }
  }

  // The slot of entry `position` (1-based), whose key no slot holds yet.
  void place(std::uint32_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot_of(entries_[position - 1].first);
    while (slots_[i] != EMPTY) i = (i + 1) & mask;
    slots_[i] = position;
  }

  // Slots are placed again in the old slot order, as a rehash of whole
  // entries in that order would place them.
  void grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, EMPTY);
    for (const std::uint32_t slot : old)
      if (slot != EMPTY) place(slot);
  }

  bool hash_form_ = false;
  absl::InlinedVector<Entry, LIST_CAPACITY> list_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;
};

}  // namespace quarvel::compiler::glr
