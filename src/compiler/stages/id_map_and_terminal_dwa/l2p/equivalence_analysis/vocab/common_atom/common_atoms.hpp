// Common atoms: when every active terminal of a partition is a bounded run
// of one shared sub-expression (the atom), optionally after one fixed byte
// and before one fixed byte, the terminals are described as run shapes
// around that atom, so tokens can be grouped cheaply into preclasses.
//
// The atom is the most frequent body of a `Repeat` reached through `Seq` and
// `Shared` that every active terminal can be written around; ties keep
// first-occurrence order (terminal order, then depth-first left to right).
// A body must occur at least twice.
//
// Callers: the common-atom preclasses of the combined equivalence.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "automata/lexer/expr.hpp"
#include "automata/lexer/scans.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

using automata::lexer::AtomRunShape;

struct CommonAtom {
  automata::lexer::Expr atom;
  std::vector<AtomRunShape> shapes;  // one per active terminal, in input order
};

std::optional<CommonAtom> collect_common_atoms(
    const std::vector<std::pair<std::uint32_t, automata::lexer::Expr>>& active_terminals);

// The fit of one terminal's expression around `atom`.
std::optional<AtomRunShape> match_atom_run_shape(std::uint32_t terminal, const automata::lexer::Expr& expr,
                                                 const automata::lexer::Expr& atom);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
