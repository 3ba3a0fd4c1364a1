// Terminal signatures: per lexer (or analysis) state, the relevant terminals
// the lexer can still finish from it (its final and future outputs). A token
// is classified by the signature of the state where it lands.
//
// `intern_terminal_signatures` numbers them 1-based in order of first
// appearance in state order, the empty signature being id 0 and first in the
// list (the form the exact profile equivalence takes). `L1TerminalSignatures`
// is the 0-based form with NO_SIGNATURE for the empty one;
// `compute_l1_terminal_signatures` builds it from the lexer and prints its
// profile line when compile profiling is on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/exact_profiles.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

struct InternedTerminalSignatures {
  std::vector<std::uint32_t> ids;                    // 1-based per state, 0 = empty
  std::vector<std::vector<std::uint32_t>> signatures;  // entry 0 is the empty signature
  std::uint32_t count() const { return static_cast<std::uint32_t>(signatures.size()); }
};

InternedTerminalSignatures intern_terminal_signatures(const std::vector<StateOutputs>& outputs);
// Drops the empty signature and shifts every id down by one (0 wraps to
// NO_SIGNATURE).
L1TerminalSignatures zero_based_terminal_signatures(InternedTerminalSignatures interned);
L1TerminalSignatures compute_l1_terminal_signatures(const automata::lexer::DFA& lexer,
                                                    std::span<const std::uint8_t> relevant);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
