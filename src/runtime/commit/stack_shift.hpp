// Stack-shift application: one stack with a single top state advanced over a
// terminal by applying that state's action directly, without the general
// advance machinery.
//
// Handled: a Shift (always); one StackShift on a Segment root (on a virtual
// stack, one node built at the end); several StackShifts (the table's stack
// effect application); GuardedStackShifts with an index entry; a run of
// reductions on the one explicit stack (at most 256 values) that ends in a
// Shift or StackShifts. Everything else declines (none), and the caller runs
// the general advance, which gives the same stacks. A present but empty
// result means the action applied and no stack survived.
//
// The input is never modified. Callers: the commit's single-entry fast path
// and token walker, for terminals whose advance takes no commit template.
#pragma once

#include <cstdint>
#include <optional>

#include "compiler/glr/table/table.hpp"
#include "ds/gss/leveled_gss.hpp"
#include "runtime/commit/stack_helpers.hpp"
#include "runtime/constraint.hpp"

namespace quarvel::runtime::commit {

inline constexpr std::uint64_t STACK_SHIFT_EXPLICIT_LIMIT = 256;

// `top_state` must be the only top value of `gss` and `action` its action
// for `terminal`.
std::optional<ds::gss::LeveledGss> apply_stack_shift(const compiler::glr::GLRTable& table,
                                                     const ds::gss::LeveledGss& gss, std::uint32_t top_state,
                                                     std::uint32_t terminal, const compiler::glr::Action& action);

// The commit paths' shortcut before an advance: `apply_stack_shift` on a
// stack with a linear top that has an action, unless the advance over the
// terminal would take its commit template; none then or when it declines.
std::optional<ds::gss::LeveledGss> stack_shift_shortcut(const Constraint& record, const ds::gss::LeveledGss& gss,
                                                        std::uint32_t terminal, const AdvanceRoute& route);

}  // namespace quarvel::runtime::commit
