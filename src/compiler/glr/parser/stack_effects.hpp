// Precomputed stack effects of the GLR table applied to whole GSSs and to
// virtual stacks: `StackShift` (pop, then push a list) and
// `GuardedStackShift` (the same, only on stacks whose entries at the guard
// depths are among the guard states). Applying one consumes the terminal.
//
// The work is a cascade of forms, cheapest first, each exact for what it
// accepts: one pop and a fan of pushes over a Segment-rooted GSS; per-shift
// replay on copies of a virtual stack; replay on one explicit stack of at
// most 64 values; the general form on the graph. Every result stack keeps
// the side map of the stack it came from.
//
// Users: the advance driver, the deterministic advances, commit's stack-shift
// step, the row-presence tests.
#pragma once

#include <optional>
#include <vector>

#include "compiler/glr/table/table.hpp"
#include "ds/gss/virtual_stack.hpp"

namespace quarvel::compiler::glr {

using ds::gss::GssNode;
using ds::gss::LeveledGss;
using ds::gss::TerminalsDisallowed;
using ds::gss::VirtualStack;

using PushLists = absl::InlinedVector<const std::vector<std::uint32_t>*, 4>;

LeveledGss apply_stack_effects_to_gss(LeveledGss gss, const std::vector<StackShift>& shifts);
std::optional<LeveledGss> apply_guarded_stack_shifts(const LeveledGss& gss, const std::vector<GuardedStackShift>& shifts,
                                                     const GuardedShiftEntry* entry);
bool guards_within_visible_prefix(const VirtualStack& vs, const std::vector<GuardedStackShift>& shifts);
LeveledGss apply_guarded_shifts_on_vstack(const VirtualStack& vs, const std::vector<GuardedStackShift>& shifts,
                                          const GuardedShiftEntry* entry);
LeveledGss guarded_shifts_with_fallback(const LeveledGss& gss, const std::vector<GuardedStackShift>& shifts,
                                        const GuardedShiftEntry* entry);
LeveledGss push_lists_over_floor(const GssNode& floor, const PushLists& lists, const TerminalsDisallowed& side_map);
bool stack_shifts_apply_linear(const LeveledGss& gss, const std::vector<GuardedStackShift>& shifts);

}  // namespace quarvel::compiler::glr
