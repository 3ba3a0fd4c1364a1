// Same-core refinement: merges states of a canonical LR(1) table that share
// a core (the ascending (rule, dot, stack_depth) list of their items), as far
// as their rows agree once every target is replaced by its class.
//
// Classes start as "equal core" and are split by iterated signature
// refinement until stable; each class is named by its smallest member, which
// is the state that is kept, so state 0 stays 0 and kept states keep their
// relative order. Rows are compared in ascending terminal and nonterminal
// order, so storage order never keeps two states apart. A table in which no
// two states merge comes back unchanged. Called by the legacy build.
#pragma once

#include <vector>

#include <tbb/task_arena.h>

#include "compiler/glr/table/lr1_item_sets.hpp"
#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

GLRTable same_core_refine(GLRTable table, const std::vector<std::vector<LR1ItemCore>>& cores,
                          tbb::task_arena* pool = nullptr);

}  // namespace quarvel::compiler::glr
