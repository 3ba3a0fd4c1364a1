// The last few side maps that one kind of commit rewrite built on this
// thread, by what they were built from.
//
// A commit that ends inside a lexeme writes a side map on every step, and
// along a document the same few are written again and again (the string
// still open in one lexer state, a number that may go on). A side map is an
// immutable shared record whose meaning is its content, so a rewrite whose
// input has the same content, under the same tag and lexer states, takes the
// record built before instead of allocating a new one. Holding the records
// costs a handful of small maps per thread; an entry is only kept when its
// states fit its inline room, so a lookup or a store never allocates.
//
// Invariant: `get` gives a map with the content that `build()` would give.
//
// Users: the side-map rewrites of the commit (annotation_rewrite.cpp, the
// future-lexeme pairs of runtime/commit).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <absl/container/inlined_vector.h>

#include "ds/gss/terminals_disallowed.hpp"

namespace quarvel::ds::gss {

class RecentSideMaps {
 public:
  static constexpr std::size_t ENTRIES = 8;
  static constexpr std::size_t INLINE_STATES = 4;

  // The map `build()` gives for (input, tag, states), built at most once
  // while the entry stays among the recent ones.
  template <typename Build>
  TerminalsDisallowed get(const TerminalsDisallowed& input, std::uint32_t tag, std::span<const std::uint32_t> states,
                          Build&& build) {
    for (const Entry& e : entries_) {
      if (!e.filled || e.tag != tag || !std::equal(e.states.begin(), e.states.end(), states.begin(), states.end()))
        continue;
      if (e.input.same(input) || side_map_eq(e.input, input)) return e.output;
    }
    TerminalsDisallowed output = build();
    if (states.size() <= INLINE_STATES) {
      Entry& e = entries_[next_];
      next_ = (next_ + 1) % ENTRIES;
      e.filled = true;
      e.input = input;
      e.tag = tag;
      e.states.assign(states.begin(), states.end());
      e.output = output;
    }
    return output;
  }

 private:
  struct Entry {
    bool filled = false;
    std::uint32_t tag = 0;
    absl::InlinedVector<std::uint32_t, INLINE_STATES> states;
    TerminalsDisallowed input;
    TerminalsDisallowed output;
  };
  std::array<Entry, ENTRIES> entries_{};
  std::size_t next_ = 0;
};

}  // namespace quarvel::ds::gss
