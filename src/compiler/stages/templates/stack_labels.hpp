// Stack labels of the commit templates, as 32-bit values ordered signed: a
// pop or read label is a parser state (non-negative); a push label is the
// pushed state with bit 31 set (negative, so push labels sort first);
// DEFAULT_LABEL (0x7FFFFFFE) stands for any entry and sorts after every
// parser state. Shared by the template builders and the run-time advance.
#pragma once

#include <cstdint>

#include "automata/automaton_model.hpp"

namespace quarvel::compiler::stages {

inline constexpr automata::Label PUSH_BIT = 0x80000000u;
inline constexpr automata::Label push_label(std::uint32_t state) { return state | PUSH_BIT; }
inline constexpr bool is_push_label(automata::Label label) { return (label & PUSH_BIT) != 0; }
inline constexpr std::uint32_t pushed_state(automata::Label label) { return label & ~PUSH_BIT; }

}  // namespace quarvel::compiler::stages
