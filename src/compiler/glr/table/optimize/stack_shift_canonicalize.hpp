// Stack-shift predecessor canonicalization: inside one StackShifts cell,
// two shifts of equal pop and length that differ in one pushed state below
// the top become one when the goto row of one of the two states is
// contained in the other's; the state with the larger goto row stays. The
// list is then sorted without repeats, and one simple shift becomes a plain
// Shift. Only action rows (and the advance bits of removed cells) change;
// cells are never compared with each other. Skipped while
// QUARVEL_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION is on (read at
// every call). Runs on the calling thread.
#pragma once

#include <vector>

#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

void canonicalize_stack_shift_predecessors(GLRTable& table);

// Every entry of x's goto row stands in y's with the same target and flag.
bool goto_row_contained_in(const std::vector<GotoRow>& gotos, std::uint32_t x, std::uint32_t y);
// Rewrites pushes in place; length and order of the list are kept.
void canonicalize_predecessors(const std::vector<GotoRow>& gotos, std::vector<StackShift>& shifts);
bool stack_shift_canonicalization_disabled();

}  // namespace quarvel::compiler::glr
