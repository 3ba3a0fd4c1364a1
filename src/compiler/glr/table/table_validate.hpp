// Structural checks of a finished GLRTable and the run-time guarded-shift
// index.
//
// `table_validate` stops (broken invariant) at the first row-count mismatch
// or destination state at or above `num_states`, naming the context, the
// state, the cell and the offending value. `rebuild_guarded_stack_index`
// derives, per state and terminal whose action is GuardedStackShifts, the
// entry that lets the parser find the satisfied guarded shifts with one
// lookup per distinct guard depth. The index is never saved: the driver
// builds it last, and the finalize steps rebuild it after every load.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

void table_validate(const GLRTable& table, std::string_view context);
void rebuild_guarded_stack_index(GLRTable& table);

// The guarded shifts of one entry that a stack satisfies, ascending without
// repeats; `state_at_depth(d)` gives the state d entries below the top, or
// none beyond the stack.
std::vector<std::uint32_t> guarded_shift_candidates(
    const GuardedShiftEntry& entry, const std::function<std::optional<std::uint32_t>(std::uint32_t)>& state_at_depth);

}  // namespace quarvel::compiler::glr
