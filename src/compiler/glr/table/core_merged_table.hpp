// Core-merged table construction: partitions the states of the canonical
// LR(1) table into classes that share a core and agree on the classes their
// shifts and gotos lead to, then builds one state per class with the
// reductions of all members united (lookaheads merge as in LALR(1)). Class
// numbers follow first appearance in state order, so state 0 stays 0. The
// result is `ExperimentalCoreMerged` and `Inexact`.
//
// Gives up (none, no message) on stack-shift actions or on members whose
// gotos disagree; the driver then runs the legacy build instead.
#pragma once

#include <optional>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/lr1_item_sets.hpp"
#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

std::optional<GLRTable> core_merged_table(const AnalyzedGrammar& grammar, const LR1Automaton& automaton,
                                          GLRTable canonical);

}  // namespace quarvel::compiler::glr
