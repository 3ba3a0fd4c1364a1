// The GLR step of the parser: every stack of a GSS advanced over one
// terminal, with all reductions the table allows under it (each followed by
// its goto) and finally the shift or stack shift that consumes it. An empty
// result means that no stack can take the terminal.
//
// The driver is a fixed cascade; each stage either produces the complete
// result or declines without visible effect: the single-top dispatch (one
// row lookup and a push for the common one-stack case), the multi-top shift
// fast path, the deterministic run on a virtual stack, the shift fast path
// again, and the general loop, which offers each wave to the multi-top
// strategies (multi_top_strategies.hpp) and otherwise advances top by top,
// gathering every partial result by union.
//
// Users: commit (through advance_gss_checked), the distributivity check.
#pragma once

#include <cstdint>
#include <optional>

#include <absl/container/inlined_vector.h>

#include "compiler/glr/table/table.hpp"
#include "ds/gss/gss_merge.hpp"
#include "ds/gss/leveled_gss.hpp"

namespace quarvel::compiler::glr {

using ds::gss::LeveledGss;

// Consumes its GSS reference; the result is a new GSS.
LeveledGss advance_gss(const GLRTable& table, LeveledGss gss, std::uint32_t terminal);

std::optional<LeveledGss> shift_all_tops(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal);
// The shifts of several tops in one piece; a lone transition on a General
// root is rebuilt straight from its child entry.
LeveledGss push_top_transitions(const LeveledGss& gss, const ds::gss::TopTransitions& transitions);
std::optional<LeveledGss> reduce_single_top(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal);

struct GotoItem {
  LeveledGss stacks;  // the stacks exposing one state after the pop, that state on top
  std::uint32_t target = 0;
  bool replace = false;
};
using GotoItems = absl::InlinedVector<GotoItem, 4>;
GotoItems reduce_goto_items(const GLRTable& table, const LeveledGss& gss, std::uint32_t lhs, std::uint32_t pop);

}  // namespace quarvel::compiler::glr
