// The parse: its stacks by tokenizer state, ascending, each state once.
//
// Held as a sorted array rather than a tree. A commit replaces the parse as
// a whole, and a parse open in hundreds of lexer states would rebalance a
// tree once per entry on the way out and once per entry on the way in; the
// array is rewritten in one pass over room it keeps (`clear` keeps it too).
// Lookups are binary searches. The parse mostly has one entry, held inline,
// so that copying such a parse allocates nothing.
//
// Iterators and references are those of the array: any insertion or erasure
// may move every entry after it.
//
// Callers: the run-time state, commits, masks and queries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "ds/gss/leveled_gss.hpp"
#include "platform/errors.hpp"

namespace quarvel::runtime {

class ParserStacks {
 public:
  using key_type = std::uint32_t;
  using mapped_type = ds::gss::LeveledGss;
  using value_type = std::pair<std::uint32_t, ds::gss::LeveledGss>;
  using Entries = absl::InlinedVector<value_type, 1>;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  value_type& front() { return entries_.front(); }
  const value_type& front() const { return entries_.front(); }

  // Never the vector's clear: an inlined vector's clear gives its heap
  // buffer back, and the next commit would ask for it again. The one entry a
  // parse mostly has is popped, cheaper than a ranged erase; hundreds are
  // erased at once.
  void clear() {
    if (entries_.size() == 1) entries_.pop_back();
    else if (!entries_.empty()) entries_.erase(entries_.begin(), entries_.end());
  }

  iterator find(std::uint32_t key) {
    const iterator it = lower_bound(key);
    return it != end() && it->first == key ? it : end();
  }
  const_iterator find(std::uint32_t key) const {
    const const_iterator it = std::lower_bound(begin(), end(), key, key_below);
    return it != end() && it->first == key ? it : end();
  }
  std::size_t count(std::uint32_t key) const { return find(key) != end() ? 1 : 0; }
  const mapped_type& at(std::uint32_t key) const {
    const const_iterator it = find(key);
    if (it == end()) internal_stop("parser stacks: no entry under the tokenizer state asked for");
    return it->second;
  }

  // The entry under `key`, made with `gss` when there is none.
  std::pair<iterator, bool> try_emplace(std::uint32_t key, mapped_type gss = mapped_type()) {
    const iterator it = lower_bound(key);
    if (it != end() && it->first == key) return {it, false};
    return {entries_.emplace(it, key, std::move(gss)), true};
  }
  std::pair<iterator, bool> emplace(std::uint32_t key, mapped_type gss) { return try_emplace(key, std::move(gss)); }
  // Appends an entry above every key held; the caller keeps the order.
  void push_back(std::uint32_t key, mapped_type gss) {
    if (!entries_.empty() && !(entries_.back().first < key))
      internal_stop("parser stacks: an entry appended out of tokenizer-state order");
    entries_.emplace_back(key, std::move(gss));
  }
  // The parse becomes the entries of [first, last), moved out of them: keys
  // ascending, each once. One pass of moves into the room kept, where an
  // append per entry would check room and order for each of hundreds.
  template <typename It>
  void assign_moved(It first, It last) {
    for (It it = first; it != last; ++it) {
      const It next = std::next(it);
      if (next != last && !(it->first < next->first))
        internal_stop("parser stacks: entries assigned out of tokenizer-state order");
    }
    clear();
    entries_.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  // Drops the entries whose key fails `keep`, in one pass, order kept.
  template <typename Keep>
  void keep_if(Keep&& keep) {
    iterator out = begin();
    // The end read once: the moves below store stacks, which the compiler
    // cannot tell apart from the array's own size and pointer.
    const iterator stop = end();
    for (iterator it = begin(); it != stop; ++it) {
      if (!keep(it->first)) continue;
      if (out != it) *out = std::move(*it);
      ++out;
    }
    // Ranged: the tail dropped here is often hundreds of entries long.
    if (out != end()) entries_.erase(out, end());
  }
  void swap(ParserStacks& other) noexcept { entries_.swap(other.entries_); }
  void reserve(std::size_t n) { entries_.reserve(n); }

 private:
  static bool key_below(const value_type& entry, std::uint32_t key) { return entry.first < key; }
  iterator lower_bound(std::uint32_t key) { return std::lower_bound(begin(), end(), key, key_below); }

  Entries entries_;
};

}  // namespace quarvel::runtime
