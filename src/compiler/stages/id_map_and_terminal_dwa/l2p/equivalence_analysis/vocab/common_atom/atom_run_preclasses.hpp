// Atom-run preclasses: tokens grouped by where the common atom's matches
// begin and end inside their bytes, seen from every state of the atom
// automaton and after every prefix byte, together with how each suffix of
// the token behaves towards the active terminals. Tokens of one preclass
// behave alike from every lexer situation of those terminals, so the
// vocabulary-token equivalence needs one token per preclass.
//
// Guarantees: preclasses are non-empty ascending lists of token indices,
// cover every token once and come in ascending order of their first member.
// Suffix classes are memoized by bytes within one call.
//
// Callers: the common-atom preclasses of the combined equivalence.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "automata/lexer/scans.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

using Preclasses = std::vector<std::vector<std::uint64_t>>;

Preclasses classify_tokens_by_atom_runs(const automata::lexer::AtomRunAutomaton& atoms,
                                        std::span<const std::string_view> tokens);

// Appends one trace of `bytes` from `state` (positions counted from
// `offset`) and the end positions it meets.
void trace_atom_runs(std::vector<std::uint32_t>& signature, std::vector<std::uint32_t>& ends,
                     const automata::lexer::AtomRunAutomaton& atoms, std::string_view bytes, std::uint32_t state,
                     std::uint32_t offset);

std::vector<std::string_view> collect_preclass_representatives(const Preclasses& preclasses,
                                                               std::span<const std::string_view> tokens);
std::vector<std::vector<std::uint64_t>> collect_preclass_members(const std::vector<std::vector<std::uint64_t>>& classes,
                                                                 const Preclasses& preclasses);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
