/*
 * Moves a graph-structured parse stack over one terminal, trying cheap routes before the general
 * one. A single top state is answered directly where possible, then several tops that all shift
 * simply, then the deterministic advance, which works on the stacks in place, and then the simple
 * shift once more. What is left goes through a loop of waves: each top's action adds finished
 * stacks to one accumulator and unfinished ones to another, which becomes the next wave. A route
 * that cannot answer returns nothing, so the order of the routes decides who answers. A sink
 * parameter lets the same code run traced or untraced.
 */
#include "compiler/glr/parser/advance.hpp"

#include "compiler/glr/parser/deterministic_advance.hpp"
#include "compiler/glr/parser/internal/advance_sink.hpp"
#include "compiler/glr/parser/multi_top_strategies.hpp"
#include "compiler/glr/parser/parser_table.hpp"
#include "compiler/glr/parser/stack_effects.hpp"
#include "ds/gss/gss_merge.hpp"
#include "ds/gss/node_sharing.hpp"
#include "ds/gss/work_deadline.hpp"

namespace quarvel::compiler::glr {

namespace {

using namespace ds::gss;
using Td = TerminalsDisallowed;

// A StackShifts cell that is one shift of one state popping 0 or 1: a Shift.
std::optional<TopTransition> as_simple_shift(std::uint32_t top, const Action& action) {
  if (const auto* shift = std::get_if<Action::Shift>(&action.kind)) return TopTransition{top, shift->target, shift->replace};
  if (const auto* effects = std::get_if<Action::StackShifts>(&action.kind)) {
    // With pushes {7}, pop 1 gives {top, 7, true}, so 7 takes the place of the top, while pop 0
    // gives {top, 7, false} and 7 goes above it. A second shift, a second push or a deeper pop
    // does not fit in a TopTransition.
    if (effects->shifts.size() == 1 && effects->shifts[0].pushes.size() == 1 && effects->shifts[0].pop <= 1) {
      return TopTransition{top, effects->shifts[0].pushes[0], effects->shifts[0].pop == 1};
    }
  }
  return std::nullopt;
}

// Applies guarded shifts to the stacks under one top. The same table entry goes to whichever route
// is taken.
LeveledGss apply_guarded_top(const GLRTable& table, const LeveledGss& stacks, std::uint32_t top, std::uint32_t terminal,
                             const Action::GuardedStackShifts& guarded) {
  const GuardedShiftEntry* entry = guarded_shift_entry(table, top, terminal);
  // A segment root can be read as a virtual stack, but the direct route holds only while the
  // guards stay within its visible prefix. Otherwise the virtual stack is turned back into a GSS
  // for the fallback.
  if (is_interface_over_segment<Td>(stacks)) {
    VirtualStack vs = vstack_from_segment_root(stacks);
    if (guards_within_visible_prefix(vs, guarded.shifts)) return apply_guarded_shifts_on_vstack(vs, guarded.shifts, entry);
    return guarded_shifts_with_fallback(vstack_into_gss(std::move(vs)), guarded.shifts, entry);
  }
  return guarded_shifts_with_fallback(stacks, guarded.shifts, entry);
}

// The accumulators of the general loop: R gathers finished stacks, P the
// stacks a wave leaves unfinished (the next wave's input).
struct WaveAccumulators {
  LeveledGss finished = empty_gss<Td>();
  LeveledGss pending = empty_gss<Td>();
};

// With the recording sink this is the traced reduce step: one reduce op
// and one merge per goto item.
template <typename Sink>
void reduce_into_wave(const GLRTable& table, const LeveledGss& stacks, std::uint32_t terminal, std::uint32_t lhs,
                      std::uint32_t pop, WaveAccumulators& acc, Sink& sink) {
  for (GotoItem& item : reduce_goto_items(table, stacks, lhs, pop)) {
    poll_advance_deadline();
    sink.nondet_reduce_op();
    // The continuation carries on with the same terminal after the goto. Its outcome is merged
    // into finished or pending, so a reduce chain that stops early resumes in the next wave.
    place_continuation(goto_and_continue(table, item.stacks, item.target, item.replace, terminal), acc.finished,
                       acc.pending);
    sink.merged();
  }
}

// Handles Split and Accept for one top. The deterministic advance is tried first, and its result
// in s replaces the separate shift and reduce work when it finishes.
template <typename Sink>
void advance_split_top(const GLRTable& table, LeveledGss s, std::uint32_t top, std::uint32_t terminal,
                       const Action& action, WaveAccumulators& acc, Sink& sink) {
  // deterministic_advance_gss takes s by reference, so this copy keeps the stacks as they stood
  // before it. The reduces below start from the copy.
  LeveledGss untouched = s;
  sink.split_det_begin();
  bool finished = deterministic_advance_gss(table, s, terminal);
  sink.split_det_end();
  if (finished) {
    union_into<Td>(acc.finished, std::move(s));
    sink.merged();
    return;
  }
  const auto* split = std::get_if<Action::Split>(&action.kind);
  if (!split) return;  // Accept adds nothing
  if (split->shift) {
    // A (top, terminal) pair listed in forwarded_shifts cancels the replace: the top state stays
    // and the target is pushed above it, instead of first popping one.
    bool replace = split->shift->replace && !table.forwarded_shifts.count({top, terminal});
    LeveledGss base = replace ? gss_pop<Td>(s, 1) : s;
    acc.finished = absorb_push_interface_inplace<Td>(std::move(acc.finished), split->shift->target, base);
    sink.merged();
  }
  for (const ReducePair& r : split->reduces)
    reduce_into_wave(table, untouched, terminal, r.nonterminal, r.pop, acc, sink);
}

// Runs the action of top m on the part of the wave under that top. Shifts end in finished at once,
// while reduces can also feed pending.
template <typename Sink>
void advance_one_top(const GLRTable& table, const LeveledGss& wave, std::uint32_t m, std::uint32_t terminal,
                     WaveAccumulators& acc, Sink& sink) {
  poll_advance_deadline();
  const Action* action = state_action(table, m, terminal);
  sink.top_visited(table, wave, m, action);
  // A top without an action on this terminal contributes nothing, so its stacks drop out of the
  // result.
  if (!action) return;
  LeveledGss s = gss_rest_under_top<Td>(wave, m);
  std::visit(
      [&](const auto& a) {
        using K = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<K, Action::Shift>) {
          LeveledGss base = a.replace ? gss_pop<Td>(s, 1) : s;
          acc.finished = absorb_push_interface_inplace<Td>(std::move(acc.finished), a.target, base);
          sink.merged();
        } else if constexpr (std::is_same_v<K, Action::StackShifts>) {
          union_into<Td>(acc.finished, apply_stack_effects_to_gss(s, a.shifts));
          sink.merged();
        } else if constexpr (std::is_same_v<K, Action::GuardedStackShifts>) {
          union_into<Td>(acc.finished, apply_guarded_top(table, s, m, terminal, a));
          sink.merged();
        } else if constexpr (std::is_same_v<K, Action::Reduce>) {
          reduce_into_wave(table, s, terminal, a.nonterminal, a.pop, acc, sink);
        } else {
          // The remaining kinds are Split and Accept, which is why the whole action is passed on
          // rather than the visited alternative.
          advance_split_top(table, s, m, terminal, *action, acc, sink);
        }
      },
      action->kind);
}

// Finished stacks build up over all waves, while pending lasts for one. The loop ends when a
// strategy answers a whole wave or a wave leaves nothing pending.
template <typename Sink>
LeveledGss general_loop(const GLRTable& table, LeveledGss wave, std::uint32_t terminal, Sink& sink) {
  WaveAccumulators acc;
  for (;;) {
    poll_advance_deadline();
    sink.wave_begin(wave);
    MultiTopStrategy which{};
    // An answer here covers every top of this wave, so it is merged with what earlier waves
    // finished and no top is visited singly.
    if (auto whole = offer_multi_top_strategies(table, wave, terminal, &which)) {
      sink.strategy_answered(table, wave, terminal, which);
      union_into<Td>(acc.finished, std::move(*whole));
      return std::move(acc.finished);
    }
    // The previous round moved pending into wave, so it needs a fresh empty value before anything
    // is merged into it.
    acc.pending = empty_gss<Td>();
    for (std::uint32_t m : gss_top_values<Td>(wave)) advance_one_top(table, wave, m, terminal, acc, sink);
    if (gss_is_empty(acc.pending)) return std::move(acc.finished);
    wave = std::move(acc.pending);
  }
}

// Answers when the stacks have one linear top whose action is a shift of some kind, or a reduce
// that reduce_single_top accepts. Split and Accept are declined. gss is moved from only in
// branches that return a result, so after a decline the caller can still use it.
template <typename Sink>
std::optional<LeveledGss> single_top_dispatch(const GLRTable& table, LeveledGss& gss, std::uint32_t terminal,
                                              Sink& sink) {
  sink.single_top_begin();
  auto t = linear_top_value<Td>(gss);
  const Action* action = t ? state_action(table, *t, terminal) : nullptr;
  if (!action) {
    sink.single_top_declined();
    return std::nullopt;
  }
  if constexpr (Sink::traced) {
    // Only the actions this stage may answer get an entry here.
    if (!std::holds_alternative<Action::Split>(action->kind) && !std::holds_alternative<Action::Accept>(action->kind))
      sink.single_top_action(table, *t, *action, gss);
  }
  if (const auto* shift = std::get_if<Action::Shift>(&action->kind)) {
    sink.fast_path_chosen(true);
    LeveledGss r = gss_push_consuming<Td>(std::move(gss), shift->target, shift->replace);
    sink.stack_shift_applied();
    return r;
  }
  if (const auto* effects = std::get_if<Action::StackShifts>(&action->kind)) {
    sink.fast_path_chosen(false);
    LeveledGss r = apply_stack_effects_to_gss(std::move(gss), effects->shifts);
    sink.stack_shift_applied();
    return r;
  }
  if (const auto* guarded = std::get_if<Action::GuardedStackShifts>(&action->kind)) {
    sink.fast_path_chosen(false);
    LeveledGss r = guarded_shifts_with_fallback(gss, guarded->shifts, guarded_shift_entry(table, *t, terminal));
    sink.stack_shift_applied();
    return r;
  }
  if (std::holds_alternative<Action::Reduce>(action->kind)) {
    // reduce_single_top reads gss without consuming it, so its refusal falls through to the
    // ordinary decline.
    if (auto r = reduce_single_top(table, gss, terminal)) {
      sink.single_top_reduced();
      return r;
    }
  }
  sink.single_top_declined();
  return std::nullopt;
}

template <typename Sink>
std::optional<LeveledGss> shift_all_tops_with(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal,
                                              Sink& sink) {
  sink.shift_all_tops_begin();
  auto r = shift_all_tops(table, gss, terminal);
  if (r) sink.shift_all_tops_answered();
  return r;
}

}  // namespace

// Pops the right-hand side of a reduce and pairs each uncovered state with its goto for lhs.
// States without a goto are left out, so the list can be empty.
GotoItems reduce_goto_items(const GLRTable& table, const LeveledGss& gss, std::uint32_t lhs, std::uint32_t pop) {
  GotoItems items;
  if (is_interface_over_segment<Td>(gss)) {
    VirtualStack vs = vstack_from_segment_root(gss);
    // The virtual-stack route needs the whole pop to succeed, a visible top and a goto for it. If
    // one is lacking, the general split starts again from gss, which this route has not changed.
    if (vstack_pop_n(vs, pop) == 0) {
      if (auto x = vstack_top(vs)) {
        if (const StateTarget* go = goto_lookup(table, *x, lhs)) {
          items.push_back({vstack_into_gss(std::move(vs)), go->target, go->replace});
          return items;
        }
      }
    }
  }
  for (auto& [x, h] : pop_and_split_by_top(gss, pop)) {
    if (const StateTarget* go = goto_lookup(table, x, lhs)) items.push_back({std::move(h), go->target, go->replace});
  }
  return items;
}

// Shifts several tops in one step. It is all or nothing: one top with an action other than a
// simple shift refuses the whole set, because the transitions cannot express it.
std::optional<LeveledGss> shift_all_tops(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  TopValues tops = gss_top_values<Td>(gss);
  if (tops.size() < 2) return std::nullopt;
  TopTransitions transitions;
  for (std::uint32_t x : tops) {
    const Action* action = state_action(table, x, terminal);
    // Tops without an action are skipped, not refused. With tops 3 and 5 where only 3 shifts, the
    // list has one transition and the stacks under 5 are dropped.
    if (!action) continue;
    auto simple = as_simple_shift(x, *action);
    if (!simple) return std::nullopt;
    transitions.push_back(*simple);
  }
  if (transitions.empty()) return std::nullopt;
  return push_top_transitions(gss, transitions);
}

LeveledGss push_top_transitions(const LeveledGss& gss, const ds::gss::TopTransitions& transitions) {
  // With one source state and a general lower part, the new root is built straight from that
  // state's child levels and keeps the root's annotation. Other shapes go to push_by_top.
  if (transitions.size() == 1 && gss->is_interface() && !gss->interface().lower->is_segment()) {
    const TopTransition& t = transitions.front();
    const auto& root = gss->interface();
    if (const NodeLevelList* levels = root.lower->general().children.find(t.source)) {
      // The levels lie below the source state. A replace puts the pushed state directly on them;
      // otherwise the source is put back first and the pushed state goes above it.
      GssNode node = t.replace ? push_value_over_levels(t.pushed, *levels)
                               : push_run(ds::stack_vecs::stack_vec_single(t.pushed), push_value_over_levels(t.source, *levels));
      return new_gss_root(std::move(node), root.annotation);
    }
  }
  return push_by_top(gss, transitions);
}

// Answers a reduce that uncovers several goto states when all of them lead to the same finished
// stacks, so that one copy stands for all.
std::optional<LeveledGss> reduce_single_top(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  if (is_interface_over_segment<Td>(gss)) return std::nullopt;
  auto t = linear_top_value<Td>(gss);
  if (!t) return std::nullopt;
  const Action* action = state_action(table, *t, terminal);
  const auto* reduce = action ? std::get_if<Action::Reduce>(&action->kind) : nullptr;
  if (!reduce) return std::nullopt;
  GotoItems items = reduce_goto_items(table, gss, reduce->nonterminal, reduce->pop);
  // Fewer than two items leave nothing to compare, and more than 8 are declined, which bounds the
  // number of continuations tried here.
  if (items.size() < 2 || items.size() > 8) return std::nullopt;
  std::optional<LeveledGss> common;
  for (GotoItem& item : items) {
    ContinuationResult o = goto_and_continue(table, item.stacks, item.target, item.replace, terminal);
    // One unfinished, empty or differing outcome gives up the shortcut. Nothing has been merged by
    // then, so the later routes start from the same stacks.
    if (!o.finished) return std::nullopt;
    LeveledGss g = continuation_into_gss(std::move(o));
    if (gss_is_empty(g)) return std::nullopt;
    if (!common) common = std::move(g);
    else if (!gss_eq<Td>(*common, g)) return std::nullopt;
  }
  return common;
}

// The work scope spans every route, whereas node sharing is opened for the general loop alone.
template <typename Sink>
LeveledGss internal::advance_gss_with(const GLRTable& table, LeveledGss gss, std::uint32_t terminal, Sink& sink) {
  ds::gss::AdvanceWorkScope work;
  if (auto r = single_top_dispatch(table, gss, terminal, sink)) return std::move(*r);
  if (auto r = shift_all_tops_with(table, gss, terminal, sink)) return std::move(*r);
  sink.det_begin();
  if (internal::deterministic_advance_gss_with(table, gss, terminal, sink)) return gss;
  // The deterministic advance may have changed gss before giving up, so tops that could not all be
  // shifted earlier may be shiftable now.
  if (auto r = shift_all_tops_with(table, gss, terminal, sink)) return std::move(*r);
  sink.nondet_begin();
  ds::gss::NodeSharingScope sharing;
  LeveledGss result = general_loop(table, std::move(gss), terminal, sink);
  sink.nondet_end();
  return result;
}

// The template body is in this source file, so other files can link against these two sinks; a
// further sink type needs its own instantiation here.
template LeveledGss internal::advance_gss_with(const GLRTable&, LeveledGss, std::uint32_t, internal::NoAdvanceTrace&);
template LeveledGss internal::advance_gss_with(const GLRTable&, LeveledGss, std::uint32_t, internal::AdvanceTraceSink&);

LeveledGss advance_gss(const GLRTable& table, LeveledGss gss, std::uint32_t terminal) {
  internal::NoAdvanceTrace untraced;
  return internal::advance_gss_with(table, std::move(gss), terminal, untraced);
}

}  // namespace quarvel::compiler::glr
