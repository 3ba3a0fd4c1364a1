/*
 * Advances a GSS with several tops over one terminal by carrying out work on their common rest
 * once instead of once per top. The dispatcher offers the GSS to the enabled strategies in a fixed
 * order and stops at the first answer. The strategies here read each top's action, decline on a
 * shape they do not cover, and otherwise collect stacks in a local accumulator, so declining
 * leaves the input as it was. Unit reductions go through a goto on the state below and then a
 * continuation that must finish.
 */
#include "compiler/glr/parser/multi_top_strategies.hpp"

#include <algorithm>
#include <atomic>

#include "compiler/glr/parser/deterministic_advance.hpp"
#include "compiler/glr/parser/parser_table.hpp"
#include "compiler/glr/parser/stack_effects.hpp"
#include "ds/gss/gss_merge.hpp"

namespace quarvel::compiler::glr {

namespace {

using namespace ds::gss;
using Td = TerminalsDisallowed;

// One bit per strategy, shared by all threads. Relaxed order is enough because no other data is
// published through it.
std::atomic<std::uint32_t> enabled_strategies{kAllMultiTopStrategies};

// The left-hand side of a reduction by a rule of length 1, when the action
// is one and nothing else.
std::optional<std::uint32_t> unit_reduce_lhs(const Action& action) {
  if (const auto* r = std::get_if<Action::Reduce>(&action.kind)) {
    if (r->pop == 1) return r->nonterminal;
    return std::nullopt;
  }
  // A split holding one pop-1 reduction and neither shift nor accept does the same as a plain
  // reduction.
  if (const auto* s = std::get_if<Action::Split>(&action.kind)) {
    if (s->reduces.size() == 1 && s->reduces[0].pop == 1 && !s->shift && !s->accept) return s->reduces[0].nonterminal;
  }
  return std::nullopt;
}

LeveledGss finished_gss(ContinuationResult result) { return continuation_into_gss(std::move(result)); }

// The virtual stack over an Interface root whose lower node is a Segment.
std::optional<VirtualStack> segment_vstack(const LeveledGss& g) {
  if (!is_interface_over_segment<Td>(g)) return std::nullopt;
  VirtualStack vs = vstack_from_segment_root(g);
  // Callers read the top of the run without a check, so an empty run must be turned away here.
  if (vs.run.empty()) return std::nullopt;
  return vs;
}

// True when `grown` is `base` with exactly one more value on top.
bool is_base_plus_one(const VirtualStack& grown, const VirtualStack& base) {
  std::uint64_t depth = vstack_visible_depth(base);
  if (vstack_visible_depth(grown) != depth + 1) return false;
  for (std::uint64_t d = 0; d < depth; ++d) {
    // Depth 0 is the top, so the grown stack is read one deeper. With base 2 4 (top last), a grown
    // 2 4 9 compares 4 with 4 and 2 with 2, and 9 is the extra value.
    auto a = vstack_entry_at_depth(grown, d + 1), b = vstack_entry_at_depth(base, d);
    if (!a || !b || *a != *b) return false;
  }
  // Equal visible values say nothing about the graph below them.
  return vstack_chain_end(grown) == vstack_chain_end(base);
}

// The replace shift or pop-1 push-1 stack shift of `state` that lets a
// fan-in top be collected as one value on the common rest.
std::optional<std::uint32_t> direct_replacement(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  const Action* action = state_action(table, state, terminal);
  if (!action) return std::nullopt;
  if (const auto* e = std::get_if<Action::StackShifts>(&action->kind)) {
    if (e->shifts.size() == 1 && e->shifts[0].pop == 1 && e->shifts[0].pushes.size() == 1) return e->shifts[0].pushes[0];
    return std::nullopt;
  }
  if (const auto* s = std::get_if<Action::Shift>(&action->kind)) {
    // A forwarded shift is not taken by this shortcut; the caller then runs the full deterministic
    // advance for it.
    if (s->replace && !table.forwarded_shifts.count({state, terminal})) return s->target;
  }
  return std::nullopt;
}

bool strategy_enabled(MultiTopStrategy s) {
  return (enabled_strategies.load(std::memory_order_relaxed) >> static_cast<std::uint32_t>(s)) & 1u;
}

}  // namespace

std::optional<LeveledGss> advance_lone_unit_reduce(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  TopValues tops = gss_top_values<Td>(gss);
  if (tops.size() < 2) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> candidate;
  for (std::uint32_t s : tops) {
    const Action* action = state_action(table, s, terminal);
    if (!action) continue;
    auto lhs = unit_reduce_lhs(*action);
    // A second acting top declines as well, even if it is a unit reduction. Tops without an action
    // are skipped, since they die on this terminal.
    if (!lhs || candidate) return std::nullopt;
    candidate.emplace(s, *lhs);
  }
  if (!candidate) return std::nullopt;
  LeveledGss below = gss_below_top<Td>(gss, candidate->first);
  // A segment below can be advanced as a virtual stack. Other shapes take the general goto further
  // down, which needs a single state under the reduced top.
  if (is_interface_over_segment<Td>(below)) {
    auto vs = segment_vstack(below);
    if (!vs) return std::nullopt;
    const StateTarget* go = goto_lookup(table, *vs->run.top(), candidate->second);
    if (!go) return std::nullopt;
    // A replacing goto overwrites the exposed state; otherwise the target waits in pending_top,
    // above the run.
    if (go->replace) vstack_replace_top(*vs, go->target);
    else vs->pending_top = go->target;
    ContinuationResult r = deterministic_advance_vstack(table, std::move(*vs), terminal);
    if (!r.finished) return std::nullopt;
    return finished_gss(std::move(r));
  }
  if (gss_is_empty(below)) return std::nullopt;
  TopValues under = gss_top_values<Td>(below);
  if (under.size() != 1) return std::nullopt;
  const StateTarget* go = goto_lookup(table, under[0], candidate->second);
  if (!go) return std::nullopt;
  ContinuationResult r = goto_and_continue(table, below, go->target, go->replace, terminal);
  if (!r.finished) return std::nullopt;
  return finished_gss(std::move(r));
}

// Each top reduces to the same base, so only the goto target differs between them. Results that
// are the base plus one value are gathered in collected and built together at the end over one
// shared node; the others are merged through acc.
std::optional<LeveledGss> advance_unit_reduce_fan_in(const GLRTable& table, const LeveledGss& gss,
                                                     std::uint32_t terminal) {
  TopValues tops = gss_top_values<Td>(gss);
  if (tops.size() < 2) return std::nullopt;
  auto rest = gss_shared_rest<Td>(gss);
  if (!rest) return std::nullopt;
  auto base = segment_vstack(*rest);
  if (!base) return std::nullopt;
  std::uint32_t under = *base->run.top();
  LeveledGss acc = empty_gss<Td>();
  std::vector<std::uint32_t> collected;
  bool acted = false;
  for (std::uint32_t s : tops) {
    const Action* action = state_action(table, s, terminal);
    if (!action) continue;
    auto lhs = unit_reduce_lhs(*action);
    if (!lhs) return std::nullopt;
    acted = true;
    const StateTarget* go = goto_lookup(table, under, *lhs);
    // A missing goto kills this top only, but it still counts as having acted.
    if (!go) continue;
    // The shortcut holds only when the goto pushes: its target is then replaced at once by y,
    // leaving y directly on the base. A replacing goto would have changed the base itself.
    if (!go->replace) {
      if (auto y = direct_replacement(table, go->target, terminal)) {
        collected.push_back(*y);
        continue;
      }
    }
    // The advance consumes its stack, so every top works on its own copy and the base stays
    // intact.
    VirtualStack v = *base;
    if (go->replace) vstack_replace_top(v, go->target);
    else v.pending_top = go->target;
    ContinuationResult r = deterministic_advance_vstack(table, std::move(v), terminal);
    if (!r.finished) return std::nullopt;
    if (auto* g = std::get_if<LeveledGss>(&r.stack)) {
      union_into<Td>(acc, std::move(*g));
      continue;
    }
    VirtualStack& grown = std::get<VirtualStack>(r.stack);
    if (is_base_plus_one(grown, *base)) collected.push_back(*vstack_top(grown));
    else union_into<Td>(acc, vstack_into_gss(std::move(grown)));
  }
  if (!acted) return std::nullopt;
  LeveledGss result = empty_gss<Td>();
  if (!collected.empty()) union_into<Td>(result, vstack_push_alternatives(*base, collected));
  union_into<Td>(result, std::move(acc));
  if (gss_is_empty(result)) return std::nullopt;
  return result;
}

std::optional<LeveledGss> advance_common_rest_shifts(const GLRTable& table, const LeveledGss& gss,
                                                     std::uint32_t terminal) {
  // Tried first because it also covers tops without a shared rest, which the code below requires.
  if (auto grouped = advance_shift_groups(table, gss, terminal)) return grouped;
  if (gss_top_values<Td>(gss).size() < 2) return std::nullopt;
  auto rest = gss_shared_rest<Td>(gss);
  if (!rest) return std::nullopt;
  LeveledGss acc = empty_gss<Td>();
  // Set once some top needs the full stack effects. If all tops are simple shifts it stays false
  // and the GSS is declined at the end.
  bool general = false;
  for (std::uint32_t d : gss_top_values<Td>(gss)) {
    const Action* action = state_action(table, d, terminal);
    if (!action) continue;
    auto push_one = [&](std::uint32_t y, bool replace) {
      union_into<Td>(acc, replace ? gss_push<Td>(*rest, y) : gss_push<Td>(gss_push<Td>(*rest, d), y));
    };
    if (const auto* s = std::get_if<Action::Shift>(&action->kind)) {
      push_one(s->target, s->replace);
    } else if (const auto* e = std::get_if<Action::StackShifts>(&action->kind)) {
      if (e->shifts.size() == 1 && e->shifts[0].pushes.size() == 1 && e->shifts[0].pop <= 1) {
        // Pop 0 push 1 acts like a plain shift and keeps d underneath; pop 1 push 1 acts like a
        // replacing shift and drops it.
        push_one(e->shifts[0].pushes[0], e->shifts[0].pop == 1);
      } else {
        union_into<Td>(acc, apply_stack_effects_to_gss(gss_push<Td>(*rest, d), e->shifts));
        general = true;
      }
    } else {
      return std::nullopt;
    }
  }
  if (!general || gss_is_empty(acc)) return std::nullopt;
  return acc;
}

LeveledGss vstack_push_alternatives(VirtualStack vs, const std::vector<std::uint32_t>& values) {
  // The pending value lies above the run, so it must join the run before that is moved into a
  // node, or it would be lost.
  if (vs.pending_top) {
    stack_vec_push(vs, *vs.pending_top);
    vs.pending_top.reset();
  }
  GssNode base = push_run(std::move(vs.run), std::move(vs.floor));
  std::uint32_t depth = base->depth;
  NodeChildren children;
  for (std::uint32_t v : values) {
    // A repeated value would lead to the same base again, so the first entry is enough.
    if (children.find(v)) continue;
    children.insert(v, NodeLevelList::of(depth, base));
  }
  return new_gss_root(build_canonical_node(std::move(children), false), std::move(vs.side_map));
}

std::optional<LeveledGss> offer_multi_top_strategies(const GLRTable& table, const LeveledGss& gss,
                                                     std::uint32_t terminal, MultiTopStrategy* answered) {
  using Strategy = std::optional<LeveledGss> (*)(const GLRTable&, const LeveledGss&, std::uint32_t);
  static constexpr std::pair<MultiTopStrategy, Strategy> kOrder[] = {
      {MultiTopStrategy::LoneUnitReduce, advance_lone_unit_reduce},
      {MultiTopStrategy::UnitReduceFanIn, advance_unit_reduce_fan_in},
      {MultiTopStrategy::UnitReduceWaves, advance_unit_reduce_waves},
      {MultiTopStrategy::CommonRestShifts, advance_common_rest_shifts},
      {MultiTopStrategy::CommonRestUnitReduce, advance_common_rest_unit_reduce},
      {MultiTopStrategy::ShiftGroups, advance_shift_groups},
  };
  for (const auto& [which, strategy] : kOrder) {
    if (!strategy_enabled(which)) continue;
    if (auto r = strategy(table, gss, terminal)) {
      // Written only on success; when all strategies decline, the caller's value stays as it was.
      if (answered) *answered = which;
      return r;
    }
  }
  return std::nullopt;
}

// The exchange installs the new set and fetches the old one in one step. Nested switches must end
// in reverse order, since each puts back the set it found.
AdvanceStrategySwitch::AdvanceStrategySwitch(std::uint32_t enabled)
    : saved_(enabled_strategies.exchange(enabled, std::memory_order_relaxed)) {}
AdvanceStrategySwitch::~AdvanceStrategySwitch() { enabled_strategies.store(saved_, std::memory_order_relaxed); }

}  // namespace quarvel::compiler::glr
