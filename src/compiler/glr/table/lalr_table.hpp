// LALR(1) table construction: the LR(0) automaton over item cores that carry
// a stack depth (same replace rule as the canonical build), with lookaheads
// propagated along the item graph to a fixed point, then the cells of the
// LR(1) table builder. The result is `Lalr` and `Inexact`: merged
// lookaheads can leave reductions after which a terminal cannot be shifted.
// Conflicts become Split cells. First build of the Lalr mode.
#pragma once

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

GLRTable lalr_table(const AnalyzedGrammar& grammar);

}  // namespace quarvel::compiler::glr
