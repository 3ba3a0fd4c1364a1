// Row presence: whether a parser state's action row holds an action for some
// terminal of a set. Columns 0 .. num_terminals - 1 are the grammar's
// terminals and column num_terminals the end of input. The per-state advance
// rows answer when the table has one per state; otherwise the row is walked.
// No failure; a state without a row has no action.
//
// Users: commit and the dynamic mask (the row-presence tests).
#pragma once

#include <cstdint>

#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

bool row_presence(const GLRTable& table, std::uint32_t state, const BitSet& terminals);

}  // namespace quarvel::compiler::glr
