// Strategies 5 and 6 of the wave loop: tops over one rest with a single
// unit reduction among shifts, and tops whose pop-1 push-2 stack shifts
// share their second pushed state, so that state is pushed once per group.
#include <algorithm>

#include "compiler/glr/parser/advance.hpp"
#include "compiler/glr/parser/deterministic_advance.hpp"
#include "compiler/glr/parser/multi_top_strategies.hpp"
#include "compiler/glr/parser/parser_table.hpp"
#include "compiler/glr/parser/stack_effects.hpp"

namespace quarvel::compiler::glr {

namespace {

using namespace ds::gss;
using Td = TerminalsDisallowed;

// Gathers the tops that agree on second. The transitions carry each top's first pushed state;
// second is left out of them because it goes on afterwards, over their combined result.
struct ShiftGroup {
  std::uint32_t second = 0;
  TopTransitions transitions;
};

// The rest every top stands on: the shared rest node, or else the stacks
// popped by one when pushing each top back on them gives the input again.
std::optional<LeveledGss> rest_under_all_tops(const LeveledGss& gss, const TopValues& tops) {
  if (auto rest = gss_shared_rest<Td>(gss)) return rest;
  LeveledGss rest = gss_pop<Td>(gss, 1);
  LeveledGss rebuilt = empty_gss<Td>();
  // Popping loses which rest stood under which top, so every top goes back on the whole rest to
  // see whether new stacks appear. Stacks 1 5 and 2 6 (top last) would come back as four, so there
  // is no common rest.
  for (std::uint32_t s : tops) union_into<Td>(rebuilt, gss_push<Td>(rest, s));
  if (!gss_eq<Td>(rebuilt, gss)) return std::nullopt;
  return rest;
}

}  // namespace

// Sorts all tops into plain shifts and groups before it builds any stack. A top without an action
// drops out, while an action of another shape declines the whole GSS.
std::optional<LeveledGss> advance_shift_groups(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  TopValues tops = gss_top_values<Td>(gss);
  if (tops.size() < 2) return std::nullopt;
  TopTransitions shifts;
  absl::InlinedVector<ShiftGroup, 4> groups;
  for (std::uint32_t s : tops) {
    const Action* action = state_action(table, s, terminal);
    if (!action) continue;
    if (const auto* shift = std::get_if<Action::Shift>(&action->kind)) {
      shifts.push_back({s, shift->target, shift->replace});
      continue;
    }
    const auto* e = std::get_if<Action::StackShifts>(&action->kind);
    if (!e || e->shifts.size() != 1 || e->shifts[0].pop != 1 || e->shifts[0].pushes.size() != 2) return std::nullopt;
    std::uint32_t first = e->shifts[0].pushes[0], second = e->shifts[0].pushes[1];
    auto group = std::find_if(groups.begin(), groups.end(), [&](const ShiftGroup& g) { return g.second == second; });
    if (group == groups.end()) group = groups.insert(groups.end(), ShiftGroup{second, {}});
    // Pop 1, push first and second equals replacing the top by first, then pushing second. Tops 3
    // and 4 with pushes 7 9 and 8 9 share a group: 3 becomes 7, 4 becomes 8, and 9 goes over both.
    group->transitions.push_back({s, first, true});
  }
  if (groups.empty()) return std::nullopt;
  LeveledGss acc = empty_gss<Td>();
  if (!shifts.empty()) union_into<Td>(acc, push_by_top(gss, shifts));
  for (const ShiftGroup& g : groups) union_into<Td>(acc, gss_push<Td>(push_by_top(gss, g.transitions), g.second));
  if (gss_is_empty(acc)) return std::nullopt;
  return acc;
}

std::optional<LeveledGss> advance_common_rest_unit_reduce(const GLRTable& table, const LeveledGss& gss,
                                                          std::uint32_t terminal) {
  TopValues tops = gss_top_values<Td>(gss);
  if (tops.size() < 2) return std::nullopt;
  auto rest = rest_under_all_tops(gss, tops);
  if (!rest) return std::nullopt;
  TopValues under = gss_top_values<Td>(*rest);
  // The goto depends on the state the reduction exposes, so a single state there lets one lookup
  // serve the whole rest.
  if (under.size() != 1) return std::nullopt;
  LeveledGss acc = empty_gss<Td>();
  std::optional<std::uint32_t> lhs;
  for (std::uint32_t s : tops) {
    const Action* action = state_action(table, s, terminal);
    if (!action) return std::nullopt;
    if (const auto* e = std::get_if<Action::StackShifts>(&action->kind)) {
      union_into<Td>(acc, apply_stack_effects_to_gss(gss_push<Td>(*rest, s), e->shifts));
    } else if (const auto* shift = std::get_if<Action::Shift>(&action->kind)) {
      union_into<Td>(acc, shift->replace ? gss_push<Td>(*rest, shift->target)
                                         : gss_push<Td>(gss_push<Td>(*rest, s), shift->target));
    } else if (const auto* r = std::get_if<Action::Reduce>(&action->kind); r && r->pop == 1 && !lhs) {
      // Only noted here, as the goto runs after the loop. A second unit reduction finds lhs set
      // and declines.
      lhs = r->nonterminal;
    } else {
      return std::nullopt;
    }
  }
  if (!lhs || gss_is_empty(acc)) return std::nullopt;
  const StateTarget* go = goto_lookup(table, under[0], *lhs);
  if (!go) return std::nullopt;
  // Popping the reduced top leaves exactly the rest, so the goto starts there. If the continuation
  // does not finish, the shifted stacks in acc are dropped too.
  ContinuationResult result = goto_and_continue(table, *rest, go->target, go->replace, terminal);
  if (!result.finished) return std::nullopt;
  union_into<Td>(acc, continuation_into_gss(std::move(result)));
  return acc;
}

}  // namespace quarvel::compiler::glr
