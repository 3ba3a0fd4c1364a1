// Lexers made of private copies: each copy is a chain of states entered from
// the start on a byte of its own (0x80 + its index) that is not selected, so no selected edge
// leads into it; its last state steps to an observing state, which steps to
// a shared end, or loops on itself. Over the selected byte "z" the cone of a
// terminal observed in one copy is exactly that copy's chain, and its
// observing state too when that loops.
#pragma once

#include <cstdint>
#include <vector>

#include "ti_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test {

struct CopySpec {
  std::uint32_t chain = 1;
  std::vector<std::uint32_t> finals;
  bool loop = false;
};

inline constexpr std::uint32_t COPIES_START = 0, COPIES_END = 1;

// The first chain state of copy k, for copies given in order.
inline std::uint32_t copy_entry(const std::vector<CopySpec>& copies, std::size_t k) {
  std::uint32_t state = 2;
  for (std::size_t i = 0; i < k; ++i) state += copies[i].chain + 1;
  return state;
}

inline automata::lexer::DFA copies_lexer(std::uint32_t terminals, const std::vector<CopySpec>& copies,
                                         std::vector<std::uint32_t> start_finals = {}) {
  std::vector<StateSpec> states{{{}, std::move(start_finals), {}}, {{}, {}, {}}};
  for (std::size_t k = 0; k < copies.size(); ++k) {
    const std::uint32_t entry = static_cast<std::uint32_t>(states.size());
    states[COPIES_START].moves.push_back({static_cast<std::uint8_t>(0x80 + k), entry});
    for (std::uint32_t i = 0; i < copies[k].chain; ++i) states.push_back({{{'z', entry + i + 1}}, {}, {}});
    const std::uint32_t observer = entry + copies[k].chain;
    states.push_back({{{'z', copies[k].loop ? observer : COPIES_END}}, copies[k].finals, {}});
  }
  return lexer_of(terminals, states);
}


// Over "yz", terminals 0 and 1 are observed together at a state Q (both end
// there) and each alone at a state of its own; 2 and 3 likewise at states of
// their own. Every observing state loops on z and is entered from a state
// with a z and a y edge, which is entered from the start on a byte that is
// not selected. All four cones look alike from their own terminal, while 0
// and 1 (2 and 3) share a core that the other two do not reach.
inline automata::lexer::DFA paired_observers_lexer() {
  const std::vector<std::vector<std::uint32_t>> observed{{0, 1}, {0}, {1}, {2, 3}, {2}, {3}};
  std::vector<StateSpec> states{{{}, {}, {}}};
  for (std::size_t k = 0; k < observed.size(); ++k) {
    const std::uint32_t entry = static_cast<std::uint32_t>(states.size());
    states[0].moves.push_back({static_cast<std::uint8_t>(0x80 + k), entry});
    states.push_back({{{'y', entry + 1}, {'z', entry + 1}}, {}, {}});
    states.push_back({{{'z', entry + 1}}, observed[k], {}});
  }
  return lexer_of(4, states);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::ti_test
