// The GLR table driver: picks the construction mode (the caller's default
// byte, overridden by QUARVEL_GLR_TABLE_CONSTRUCTION), builds a first table,
// runs the table passes the table's own `construction` calls for, builds the
// guarded-shift index and prints one "[quarvel/profile][glr_table] " line
// under QUARVEL_PROFILE_COMPILE / QUARVEL_PROFILE_COMPILE_SUMMARY.
//
// The row merges (Lalr and legacy tables), unreachable-state pruning,
// stack-shift canonicalization and default action rows run for real; the
// passes not part of this build yet (unit reduction inlining, recognizer
// suffix quotient) are language-preserving identities at their place in the
// order.
// No input value makes the driver fail. The result does not depend on the
// size of `pool` (null: everything on the calling thread).
#pragma once

#include <cstdint>

#include <tbb/task_arena.h>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

// 0 LegacyRowBisim, 1 Lalr, anything else ExperimentalCoreMerged.
TableConstruction construction_from_byte(std::uint8_t default_mode);
// The mode word of QUARVEL_GLR_TABLE_CONSTRUCTION, else the default.
TableConstruction selected_construction(std::uint8_t default_mode);

GLRTable glr_table(const AnalyzedGrammar& grammar, std::uint8_t default_mode, tbb::task_arena* pool = nullptr);

}  // namespace quarvel::compiler::glr
