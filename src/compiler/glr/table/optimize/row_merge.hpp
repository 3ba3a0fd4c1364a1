// Row merge: the quotient of a table by row bisimulation. Two states merge
// when their action, goto and advance rows agree once every state named in
// them is replaced by its class.
//
// Default: partition refinement. Classes start as single states and merge
// iteration by iteration (each iteration compares one representative per
// class under the previous iteration's classes, signatures computed on the
// pool) until an iteration merges nothing; the table is rewritten once.
// After the first iteration only the representatives whose rows name a
// state of a class that merged away are signed and compared again: the
// others compare as they did, so the classes are those of comparing all.
// Under QUARVEL_FORCE_ITERATIVE_ROW_MERGE: repeated merges of exactly
// identical rows, the table rewritten after every iteration that merged.
// Both keep the smallest state of every class and the relative order of the
// kept states (state 0 stays 0); a table where nothing merges is left
// exactly as it was. Advance rows take part only when there is one per
// state. Detail lines under QUARVEL_PROFILE_GLR_ROW_MERGE_DETAIL = "1".
// The result does not depend on the pool's size.
#pragma once

#include <cstdint>

#include <tbb/task_arena.h>

#include "compiler/glr/table/row_services.hpp"
#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

void row_merge(GLRTable& table, tbb::task_arena* pool = nullptr);

// Exact fingerprint of a state's rows (stored state numbers as they are),
// equal whenever `rows_identical` holds, independent of map order and form.
std::uint64_t row_fingerprint(const StateRows& rows);
// Exact equality of the effective rows (actions compared field by field).
bool rows_identical(const StateRows& a, const StateRows& b);

}  // namespace quarvel::compiler::glr
