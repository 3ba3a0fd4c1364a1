// Removal of labelled ignore-terminal edges from a terminal family before it
// is handed on: the parser never sees the ignore terminal. Such edges may
// only leave start states (text of the ignore terminal at a token's start).
// The simple case, a single edge from the DWA start into a state that reads
// nothing further, folds into the start's final weight; every other case
// becomes epsilon moves out of the start states of an NWA (tag 2 of
// `TerminalAutomaton`). An ignore edge elsewhere is a broken invariant.
//
// Callers: the id map stage, once per family after the merges.
#pragma once

#include <cstdint>
#include <optional>

#include "compiler/stages/id_map_and_terminal_dwa/merge/terminal_automaton.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

TerminalAutomaton finalize_ignore(TerminalAutomaton automaton, std::optional<std::uint32_t> ignore);
TerminalAutomaton finalize_ignore_nwa(automata::Nwa nwa, std::uint32_t ignore);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
