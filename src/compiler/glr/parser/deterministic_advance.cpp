/*
 * Runs the parser on one linear stack for as long as the table leaves a single choice, and reports
 * whether the terminal was consumed. A GSS is turned into a virtual stack, reductions rewrite its
 * top in a loop, and a shift of some kind ends the loop as finished. A Split is tried by running
 * every branch on its own copy. When a run stops early, the reductions already made are kept in
 * the returned stacks, so the caller must continue from those and not from the original input.
 * Work on the graph itself is needed only when a pop leaves the visible run or an effect cannot be
 * applied to it.
 */
#include "compiler/glr/parser/deterministic_advance.hpp"

#include "compiler/glr/parser/internal/advance_sink.hpp"
#include "compiler/glr/parser/parser_table.hpp"
#include "compiler/glr/parser/stack_effects.hpp"
#include "ds/gss/explicit_stacks.hpp"
#include "ds/gss/gss_merge.hpp"
#include "ds/gss/work_deadline.hpp"

namespace quarvel::compiler::glr {

namespace {

using namespace ds::gss;
using Td = TerminalsDisallowed;

// Applies a goto (target, replace) to the top of a virtual stack.
void apply_goto(VirtualStack& vs, const StateTarget& go) {
  // With [3 7] and target 9, replace gives [3 9] and a push gives [3 7 9].
  if (go.replace) vstack_replace_top(vs, go.target);
  else vstack_push_lazy(vs, go.target);
}

// One reduction on the virtual stack. None: the run goes on with `vs`;
// a GSS: the run stops unfinished with it.
template <typename Sink>
std::optional<LeveledGss> reduce_on_vstack(const GLRTable& table, VirtualStack& vs, std::uint32_t lhs, std::uint32_t n,
                                           Sink& sink) {
  std::uint64_t visible = vstack_visible_depth(vs);
  // The state under the popped values must be visible too, so equality already crosses: with 3
  // visible values, n = 2 exposes the third, while n = 3 needs what lies below. The pop is then
  // done on the graph.
  if (n >= visible) {
    sink.floor_cross_begin();
    LeveledGss popped = vstack_pop_into_gss(std::move(vs), n);
    TopValues exposed = gss_top_values<Td>(popped);
    TopTransitions transitions;
    // Several states may be exposed here, each with its own goto; states without one contribute no
    // transition.
    for (std::uint32_t u : exposed)
      if (const StateTarget* go = goto_lookup(table, u, lhs)) transitions.push_back({u, go->target, go->replace});
    LeveledGss r = goto_by_top(std::move(popped), transitions);
    sink.floor_cross_end(exposed.size());
    // If the goto left a single segment again, the run resumes on it. Otherwise the graph is
    // handed back with this reduction already applied.
    if (is_interface_over_segment<Td>(r)) {
      vs = vstack_from_segment_root(r);
      return std::nullopt;
    }
    sink.det_exit(DetExitReason::CrossingNotSegment, 0);
    return r;
  }
  sink.det_reduce_above_floor();
  // A shortcut for one-value pops: the exposed state is read in place, before anything is removed.
  // For [3 7] with a goto from 3 to 5, overwriting 7 gives [3 5] in one write; a replacing goto
  // removes both values and leaves [5].
  if (n == 1) {
    if (auto exposed = vstack_entry_at_depth(vs, 1)) {
      const StateTarget* go = goto_lookup(table, *exposed, lhs);
      if (!go) {
        sink.det_exit(DetExitReason::NoActionOrGoto, 0);
        // The only stack has no goto and dies, so an empty GSS stops the run.
        return empty_gss<Td>();
      }
      if (go->replace) {
        vstack_pop_n(vs, 2);
        vstack_push_lazy(vs, go->target);
      } else {
        vstack_replace_top(vs, go->target);
      }
      return std::nullopt;
    }
  }
  // Also covers n = 0, where nothing is popped and the goto is taken from the current top.
  vstack_pop_n(vs, n);
  auto exposed = vstack_top(vs);
  if (!exposed) internal_stop("deterministic reduce left no exposed state");
  const StateTarget* go = goto_lookup(table, *exposed, lhs);
  if (!go) {
    sink.det_exit(DetExitReason::NoActionOrGoto, 0);
    return empty_gss<Td>();
  }
  apply_goto(vs, *go);
  return std::nullopt;
}

// The guarded shifts of a top, on the virtual stack when its guards are
// visible, else on the graph.
LeveledGss guarded_on_vstack(const GLRTable& table, VirtualStack vs, std::uint32_t top, std::uint32_t terminal,
                             const Action::GuardedStackShifts& guarded) {
  const GuardedShiftEntry* entry = guarded_shift_entry(table, top, terminal);
  // Guards look below the top. They can be decided on the virtual stack only if all the depths
  // they read are visible; otherwise the stack goes back to a GSS first.
  if (guards_within_visible_prefix(vs, guarded.shifts)) return apply_guarded_shifts_on_vstack(vs, guarded.shifts, entry);
  return guarded_shifts_with_fallback(vstack_into_gss(std::move(vs)), guarded.shifts, entry);
}

}  // namespace

LeveledGss continuation_into_gss(ContinuationResult result) {
  if (auto* g = std::get_if<LeveledGss>(&result.stack)) return std::move(*g);
  return vstack_into_gss(std::move(std::get<VirtualStack>(result.stack)));
}

// The flag of the result says whether the terminal was consumed. False returns the stack as it
// stands after the reductions made so far, still waiting for the same terminal.
ContinuationResult deterministic_advance_vstack(const GLRTable& table, VirtualStack vs, std::uint32_t terminal) {
  for (;;) {
    // Polled on each turn, since a chain of reductions has no other exit to the deadline within
    // this loop.
    poll_advance_deadline();
    auto top = vstack_top(vs);
    if (!top) return {std::move(vs), false};
    const Action* action = state_action(table, *top, terminal);
    if (!action) return {std::move(vs), false};
    if (const auto* shift = std::get_if<Action::Shift>(&action->kind)) {
      apply_goto(vs, StateTarget{shift->target, shift->replace});
      return {std::move(vs), true};
    }
    if (const auto* effects = std::get_if<Action::StackShifts>(&action->kind)) {
      // Stack shifts are applied on the graph, as one action may carry several of them and so
      // produce more than one stack.
      return {apply_stack_effects_to_gss(vstack_into_gss(std::move(vs)), effects->shifts), true};
    }
    if (const auto* guarded = std::get_if<Action::GuardedStackShifts>(&action->kind)) {
      return {guarded_on_vstack(table, std::move(vs), *top, terminal, *guarded), true};
    }
    const auto* reduce = std::get_if<Action::Reduce>(&action->kind);
    if (!reduce) return {std::move(vs), false};  // Split, Accept
    internal::NoAdvanceTrace untraced;
    // On no value, vs has been rewritten and the loop looks up its new top under the same
    // terminal.
    if (auto stop = reduce_on_vstack(table, vs, reduce->nonterminal, reduce->pop, untraced))
      return {std::move(*stop), false};
  }
}

// Copies a GSS that is linear but not stored as a segment into a fresh one, looking at most 64
// deep. Declines for an empty stack, a branching or deeper one, or when the rebuilt form is still
// no segment; gss itself is not changed.
std::optional<VirtualStack> vstack_from_linear_prefix(const LeveledGss& gss) {
  auto linear = linear_prefix_within_depth<Td>(gss, 64);
  if (!linear || linear->first.empty()) return std::nullopt;
  LeveledGss rebuilt = gss_push_values<Td>(std::move(linear->first), linear->second);
  if (!is_interface_over_segment<Td>(rebuilt)) return std::nullopt;
  return vstack_from_segment_root(rebuilt);
}

constexpr std::uint64_t MAX_REDUCTIONS_PER_TERMINAL = std::uint64_t{1} << 24;

// Returns true with gss holding the advanced stacks. On false the terminal is still to be
// consumed, and gss holds either the untouched input, when no virtual stack could be made, or the
// stacks after the reductions done so far.
template <typename Sink>
bool internal::deterministic_advance_gss_with(const GLRTable& table, LeveledGss& gss, std::uint32_t terminal,
                                              Sink& sink) {
  std::optional<VirtualStack> made;
  if (is_interface_over_segment<Td>(gss)) made = vstack_from_segment_root(gss);
  else made = vstack_from_linear_prefix(gss);
  if (!made) {
    sink.det_exit(DetExitReason::NoVirtualStack, 0);
    return false;
  }
  VirtualStack vs = std::move(*made);
  sink.det_entered(vs);
  // A table from a grammar reduces a bounded number of times per terminal;
  // only a damaged loaded table can cycle through reductions forever.
  std::uint64_t reductions = 0;
  for (;;) {
    poll_advance_deadline();
    // The count is of loop turns: 2^24 = 16777216 pass and the next one stops.
    if (++reductions > MAX_REDUCTIONS_PER_TERMINAL)
      internal_stop("parser advance: reductions on one terminal do not terminate (cyclic parse table)");
    auto top = vstack_top(vs);
    if (!top) {
      sink.det_exit(DetExitReason::NoTopState, 0);
      gss = vstack_into_gss(std::move(vs));
      return false;
    }
    const Action* action = state_action(table, *top, terminal);
    // Reported before the test for a missing action, so the sink has to accept a null action.
    sink.det_turn(table, *top, action, vs);
    if (!action) {
      sink.det_exit(DetExitReason::NoActionOrGoto, *top);
      gss = vstack_into_gss(std::move(vs));
      return false;
    }
    if (std::holds_alternative<Action::Shift>(action->kind) || std::holds_alternative<Action::StackShifts>(action->kind) ||
        std::holds_alternative<Action::GuardedStackShifts>(action->kind)) {
      // The called function looks up the same top again and, for these three kinds, returns
      // finished on its first turn. Its flag therefore needs no test here.
      gss = continuation_into_gss(deterministic_advance_vstack(table, std::move(vs), terminal));
      sink.det_exit(DetExitReason::Finished, 0);
      return true;
    }
    if (const auto* split = std::get_if<Action::Split>(&action->kind); split && !split->accept) {
      // vs is passed by const reference and copied inside, so a declined Split leaves it whole.
      // Control then falls to the exit below, which reports SplitStopped.
      if (auto r = advance_split_vstack(table, vs, terminal, split->shift, split->reduces)) {
        gss = std::move(*r);
        sink.det_exit(DetExitReason::Finished, 0);
        return true;
      }
    }
    const auto* reduce = std::get_if<Action::Reduce>(&action->kind);
    if (!reduce) {
      bool accept = std::holds_alternative<Action::Accept>(action->kind);
      sink.det_exit(accept ? DetExitReason::AcceptStopped : DetExitReason::SplitStopped, *top);
      // Stores the reduced stack before leaving; without this, gss would be left without the
      // reductions made in this run.
      gss = vstack_into_gss(std::move(vs));
      return false;
    }
    if (auto stop = reduce_on_vstack(table, vs, reduce->nonterminal, reduce->pop, sink)) {
      gss = std::move(*stop);
      return false;
    }
  }
}

// The template body is visible only in this source file, so each sink type used elsewhere needs an
// instantiation here.
template bool internal::deterministic_advance_gss_with(const GLRTable&, LeveledGss&, std::uint32_t,
                                                       internal::NoAdvanceTrace&);
template bool internal::deterministic_advance_gss_with(const GLRTable&, LeveledGss&, std::uint32_t,
                                                       internal::AdvanceTraceSink&);

bool deterministic_advance_gss(const GLRTable& table, LeveledGss& gss, std::uint32_t terminal) {
  internal::NoAdvanceTrace untraced;
  return internal::deterministic_advance_gss_with(table, gss, terminal, untraced);
}

// All or nothing: the shift and every reduction must each finish, or the whole Split is declined
// and the partial result dropped. The general loop can then redo it from the start without
// counting a branch twice.
std::optional<LeveledGss> advance_split_vstack(const GLRTable& table, const VirtualStack& vs, std::uint32_t terminal,
                                               const std::optional<StateTarget>& shift,
                                               const std::vector<ReducePair>& reduces) {
  LeveledGss result = empty_gss<Td>();
  if (shift) {
    VirtualStack shifted = vs;
    // A forwarded shift keeps the top state, as the general loop and the
    // reference advance do.
    auto top = vstack_top(vs);
    bool forwarded = top && table.forwarded_shifts.count({*top, terminal});
    apply_goto(shifted, StateTarget{shift->target, shift->replace && !forwarded});
    result = vstack_into_gss(std::move(shifted));
  }
  for (const ReducePair& r : reduces) {
    VirtualStack w = vs;
    // A pop that cannot be completed on the virtual stack declines, as does one that leaves no top
    // to take the goto from.
    if (vstack_pop_n(w, r.pop) != 0) return std::nullopt;
    auto exposed = vstack_top(w);
    if (!exposed) return std::nullopt;
    const StateTarget* go = goto_lookup(table, *exposed, r.nonterminal);
    // A missing goto declines too, though it kills just this branch; the caller's general handling
    // sorts out which branches survive.
    if (!go) return std::nullopt;
    apply_goto(w, *go);
    ContinuationResult o = deterministic_advance_vstack(table, std::move(w), terminal);
    // A branch that meets another Split comes back unfinished, so nested Splits are not expanded
    // here.
    if (!o.finished) return std::nullopt;
    if (auto* g = std::get_if<LeveledGss>(&o.stack)) union_into<Td>(result, std::move(*g));
    else result = absorb_virtual_stack_inplace(std::move(result), std::move(std::get<VirtualStack>(o.stack)));
  }
  return result;
}

// Puts target on g and carries on under the terminal. On a segment the goto is made directly on
// the virtual stack: dropping the last run value first makes it a replacement, so [3 7] with
// target 9 becomes [3 9] instead of [3 7 9].
ContinuationResult goto_and_continue(const GLRTable& table, const LeveledGss& g, std::uint32_t target, bool replace,
                                     std::uint32_t terminal) {
  if (is_interface_over_segment<Td>(g)) {
    VirtualStack w = vstack_from_segment_root(g);
    if (replace) w.run.truncate(w.run.size() - 1);
    w.pending_top = target;
    return deterministic_advance_vstack(table, std::move(w), terminal);
  }
  LeveledGss h = replace ? gss_push<Td>(gss_pop<Td>(g, 1), target) : gss_push<Td>(g, target);
  // h is rewritten by the run, so even an unfinished result carries the reductions made after the
  // goto.
  bool finished = deterministic_advance_gss(table, h, terminal);
  return {std::move(h), finished};
}

// Keeps the two sets apart because pending stacks have yet to consume the terminal, while finished
// ones must not be advanced over it again.
void place_continuation(ContinuationResult result, LeveledGss& finished, LeveledGss& pending) {
  if (!result.finished) {
    union_into<Td>(pending, continuation_into_gss(std::move(result)));
  } else if (auto* g = std::get_if<LeveledGss>(&result.stack)) {
    union_into<Td>(finished, std::move(*g));
  } else {
    finished = absorb_virtual_stack_inplace(std::move(finished), std::move(std::get<VirtualStack>(result.stack)));
  }
}

}  // namespace quarvel::compiler::glr
