// Deterministic stretches of the GLR advance run as a plain LR parser on a
// virtual stack: reductions whose pops stay within the visible linear part
// are carried out on the run; the first action that consumes the terminal
// (a shift, a stack shift, a guarded stack shift, a finished Split) ends the
// run "finished". Anything a single linear stack cannot express (a Split with
// accept, an Accept, a missing action, a reduction exposing several states)
// ends it "unfinished", handing back what it has so that the caller goes on
// with the general machinery.
//
// Users: the advance driver (its deterministic stage, the Split tops and the
// goto continuations of its wave loop).
#pragma once

#include <optional>
#include <variant>

#include "compiler/glr/table/table.hpp"
#include "ds/gss/virtual_stack.hpp"

namespace quarvel::compiler::glr {

using ds::gss::LeveledGss;
using ds::gss::VirtualStack;

struct ContinuationResult {
  std::variant<LeveledGss, VirtualStack> stack;
  bool finished = false;
};

// The continuation's stacks as a GSS.
LeveledGss continuation_into_gss(ContinuationResult result);

// A finished continuation goes into `finished` (a virtual stack absorbed in
// place), an unfinished one into `pending`.
void place_continuation(ContinuationResult result, LeveledGss& finished, LeveledGss& pending);

ContinuationResult deterministic_advance_vstack(const GLRTable& table, VirtualStack vs, std::uint32_t terminal);
// Rewrites `gss` in place; true when the terminal was consumed.
bool deterministic_advance_gss(const GLRTable& table, LeveledGss& gss, std::uint32_t terminal);
std::optional<LeveledGss> advance_split_vstack(const GLRTable& table, const VirtualStack& vs, std::uint32_t terminal,
                                               const std::optional<StateTarget>& shift,
                                               const std::vector<ReducePair>& reduces);
ContinuationResult goto_and_continue(const GLRTable& table, const LeveledGss& g, std::uint32_t target, bool replace,
                                     std::uint32_t terminal);
std::optional<VirtualStack> vstack_from_linear_prefix(const LeveledGss& gss);

}  // namespace quarvel::compiler::glr
