// Finalize of a static constraint record: derives every run-time table from
// the fifteen artifact fields, after a compile and after a load.
//
// Order: guarded-shift index; dynamic mask vocabulary (reusing a prepared
// prefix tree when the caches hand one over); per-internal-token vocabulary
// lists; weight token sets and the direct sparse split; lexer byte rows;
// dense token-set masks; DWA hash transitions; continuation partitions (when
// switched on); block masks; level rows, all-tokens mask, heavy rows, flat
// lists, costs; final-weight masks; seed tables. No artifact field changes
// except `word_group_sparse_total_entries`, which is recomputed. Loaded
// values that feed an index are checked (an internal stop, never an
// out-of-bounds access). With compile profiling on, the derived line and
// then the finalize line go to standard error.
//
// The per-element builds (direct-sparse work, dense token-set masks, DWA
// hash transitions, final-weight masks) run as parallel loops on the pool
// passed in; null runs everything in order on the caller. Results are placed
// by index, so the record is the same for every pool size.
//
// Callers: the compile pipeline (last step) and the payload reader.
#pragma once

#include <tbb/task_arena.h>

#include "runtime/constraint.hpp"

namespace quarvel::runtime {

void finalize_runtime_constraint(Constraint& record, tbb::task_arena* pool = nullptr);

// The dynamic mask vocabulary step alone: consumes a prepared prefix tree
// from the caches when present (returns true: reused), else builds the trie
// from `token_bytes` into a new cache set.
bool install_dynamic_mask_vocab(Constraint& record, RuntimeCaches& set_aside);


}  // namespace quarvel::runtime
