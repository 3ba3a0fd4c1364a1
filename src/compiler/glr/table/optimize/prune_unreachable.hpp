// Unreachable-state pruning: keeps the states reachable from state 0 through
// the states that actions (shift targets, stack-shift pushes, guard states,
// Split shifts) and gotos name, renumbered densely in their old order (state
// 0 stays 0). A table whose states are all reachable is left exactly as it
// was, Default rows included; after a removal every action row is sparse.
// Runs in every construction mode, on the calling thread.
#pragma once

#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

void prune_unreachable_states(GLRTable& table);

}  // namespace quarvel::compiler::glr
