// Incremental row merge: the second row merge after unit reduction inlining,
// when the state numbering is still that of the first (full) row merge.
// Only the seed states (those inlining changed) and the states that later
// merges make dirty are fingerprinted again and compared, each only with
// the representatives sharing its fingerprint; when two classes merge, the
// predecessors of the loser's members become dirty.
//
// Classes keep their smallest member and kept states their relative order
// (state 0 stays 0). Returns false and leaves the table exactly as it was
// when nothing merged, the table has fewer than two states, the seed list is
// empty or names a state outside the table. Detail lines under
// QUARVEL_PROFILE_GLR_ROW_MERGE_DETAIL = "1". The first fingerprints are
// computed on the pool; the result does not depend on its size.
#pragma once

#include <cstdint>
#include <vector>

#include <tbb/task_arena.h>

#include "compiler/glr/table/row_services.hpp"
#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

bool row_merge_incremental(GLRTable& table, const std::vector<std::uint32_t>& seeds, tbb::task_arena* pool = nullptr);

// Fingerprint of a state's rows with every state replaced by its class:
// equal whenever `rows_equivalent_under_classes` holds for the same classes,
// independent of map order and row form.
std::uint64_t state_row_fingerprint(const StateRows& rows, const std::vector<std::uint32_t>& classes);

// QUARVEL_PROFILE_GLR_ROW_MERGE_DETAIL is exactly "1" (read at every call).
bool row_merge_detail_enabled();

}  // namespace quarvel::compiler::glr
