// Strategy 3 of the wave loop: whole waves of shifts, stack shifts and unit
// reductions, advanced together. The repeat guard on the sorted top values
// of each wave bounds the number of waves of one call (the states are
// finite), so a cycle of unit reductions makes the strategy decline instead
// of looping.
#include <algorithm>

#include "platform/flat_hash.hpp"

#include "compiler/glr/parser/advance.hpp"
#include "compiler/glr/parser/deterministic_advance.hpp"
#include "compiler/glr/parser/multi_top_strategies.hpp"
#include "compiler/glr/parser/parser_table.hpp"
#include "compiler/glr/parser/stack_effects.hpp"
#include "ds/gss/work_deadline.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::glr {

namespace {

using namespace ds::gss;
using Td = TerminalsDisallowed;

// Borrows the shift list from inside the table's action, so a move is valid only while the table
// lives and its rows stay unchanged.
struct StackShiftMove {
  std::uint32_t top;
  const std::vector<StackShift>* shifts;
};
struct UnitReduceMove {
  std::uint32_t top;
  std::uint32_t lhs;
};

// The work of one wave, sorted by outcome: shifts and stack shifts end in the finished stacks,
// reductions feed the next wave. One top may appear in several lists or several times in one,
// since a split adds its shift and one entry per reduce.
struct WaveMoves {
  absl::InlinedVector<TopTransition, 16> shifts;
  absl::InlinedVector<StackShiftMove, 16> stack_shifts;
  absl::InlinedVector<UnitReduceMove, 16> reduces;
};

// False when some top's action lies outside the strategy's shape.
bool classify_tops(const GLRTable& table, const TopValues& tops, std::uint32_t terminal, WaveMoves& moves) {
  for (std::uint32_t s : tops) {
    const Action* action = state_action(table, s, terminal);
    // A top without an action is no reason to decline: it adds no move, so its stacks drop out of
    // the wave.
    if (!action) continue;
    if (const auto* shift = std::get_if<Action::Shift>(&action->kind)) {
      moves.shifts.push_back({s, shift->target, shift->replace});
    } else if (const auto* e = std::get_if<Action::StackShifts>(&action->kind)) {
      // A lone stack shift that pushes one state and pops at most one is a plain shift in another
      // form. Pop 1 with pushes {7} on top 3 becomes {3, 7, true}, and pop 0 becomes {3, 7,
      // false}.
      if (e->shifts.size() == 1 && e->shifts[0].pushes.size() == 1 && e->shifts[0].pop <= 1) {
        moves.shifts.push_back({s, e->shifts[0].pushes[0], e->shifts[0].pop == 1});
      } else {
        moves.stack_shifts.push_back({s, &e->shifts});
      }
    } else if (const auto* r = std::get_if<Action::Reduce>(&action->kind)) {
      if (r->pop != 1) return false;
      moves.reduces.push_back({s, r->nonterminal});
    } else if (const auto* split = std::get_if<Action::Split>(&action->kind)) {
      if (split->accept) return false;
      for (const ReducePair& p : split->reduces)
        if (p.pop != 1) return false;
      if (split->shift) {
        // Inside a split, a replacing shift loses its replace flag when (s, terminal) is listed in
        // forwarded_shifts, so the target then goes above s instead of overwriting it.
        bool replace = split->shift->replace && !table.forwarded_shifts.count({s, terminal});
        moves.shifts.push_back({s, split->shift->target, replace});
      }
      for (const ReducePair& p : split->reduces) moves.reduces.push_back({s, p.nonterminal});
    } else {
      return false;  // guarded stack shifts, accept
    }
  }
  return true;
}

// The continuations of one unit reduction of the stacks under `top`.
void continue_unit_reduce(const GLRTable& table, const LeveledGss& wave, const UnitReduceMove& move,
                          std::uint32_t terminal, LeveledGss& finished, LeveledGss& next) {
  LeveledGss below = gss_below_top<Td>(wave, move.top);
  // This shape can be walked as a virtual stack with at most one exposed state, so a single goto
  // lookup settles the reduction. A missing state or goto ends these stacks without touching
  // either result.
  if (is_interface_over_segment<Td>(below)) {
    VirtualStack vs = vstack_from_segment_root(below);
    auto exposed = vs.run.top();
    const StateTarget* go = exposed ? goto_lookup(table, *exposed, move.lhs) : nullptr;
    if (!go) return;
    // A replacing goto overwrites the exposed state; otherwise the target waits in pending_top,
    // and the deterministic run starts from there.
    if (go->replace) vstack_replace_top(vs, go->target);
    else vs.pending_top = go->target;
    place_continuation(deterministic_advance_vstack(table, std::move(vs), terminal), finished, next);
    return;
  }
  TopValues under = gss_top_values<Td>(below);
  for (std::uint32_t u : under) {
    const StateTarget* go = goto_lookup(table, u, move.lhs);
    if (!go) continue;
    // Each exposed state has its own goto, so only the stacks that carry u may continue with it.
    // With a single state, `below` is already that piece.
    LeveledGss piece = under.size() == 1 ? below : gss_rest_under_top<Td>(below, u);
    place_continuation(goto_and_continue(table, piece, go->target, go->replace, terminal), finished, next);
  }
}

}  // namespace

// Each round classifies the tops, moves shifted stacks into `finished` and builds the next wave
// from the reductions. A result of none means declined: whatever `finished` had gathered is
// dropped, and the borrowed input is left as it was.
std::optional<LeveledGss> advance_unit_reduce_waves(const GLRTable& table, const LeveledGss& gss,
                                                    std::uint32_t terminal) {
  LeveledGss wave = gss;
  LeveledGss finished = empty_gss<Td>();
  platform::FlatHashSet<std::vector<std::uint32_t>> seen;
  for (;;) {
    poll_advance_deadline();
    TopValues tops = gss_top_values<Td>(wave);
    // Holds for later waves too: if reductions leave a single top, the call declines even after
    // earlier waves have shifted stacks.
    if (tops.size() < 2) return std::nullopt;
    std::vector<std::uint32_t> sorted(tops.begin(), tops.end());
    std::sort(sorted.begin(), sorted.end());
    // Sorting makes the key independent of the order in which tops are listed, so {9, 4} after {4,
    // 9} counts as a repeat.
    if (!seen.insert(std::move(sorted)).second) return std::nullopt;
    WaveMoves moves;
    if (!classify_tops(table, tops, terminal, moves)) return std::nullopt;
    if (moves.shifts.empty() && moves.stack_shifts.empty() && moves.reduces.empty()) return std::nullopt;
    // Stack shifts are taken here only in a wave that also reduces.
    if (moves.reduces.empty() && !moves.stack_shifts.empty()) return std::nullopt;
    if (!moves.shifts.empty())
      union_into<Td>(finished, push_top_transitions(wave, TopTransitions(moves.shifts.begin(), moves.shifts.end())));
    auto rest = gss_shared_rest<Td>(wave);
    for (const StackShiftMove& m : moves.stack_shifts) {
      // Both arms give the stacks that still carry m.top, because the effects count their pops
      // from that top.
      LeveledGss stacks = rest ? gss_push<Td>(*rest, m.top) : gss_rest_under_top<Td>(wave, m.top);
      union_into<Td>(finished, apply_stack_effects_to_gss(std::move(stacks), *m.shifts));
    }
    // Stack shifts without reductions were declined above, so only plain shifts can have led here
    // and no further wave follows.
    if (moves.reduces.empty()) {
      if (gss_is_empty(finished)) return std::nullopt;
      return finished;
    }
    LeveledGss next = empty_gss<Td>();
    TopValues rest_tops;
    if (rest) rest_tops = gss_top_values<Td>(*rest);
    if (rest && rest_tops.size() == 1) {
      // Every reduced top stands on the one rest: continue from it directly.
      for (const UnitReduceMove& m : moves.reduces) {
        // The state under the top is the same for every move, so the goto differs only by
        // left-hand side.
        const StateTarget* go = goto_lookup(table, rest_tops[0], m.lhs);
        if (!go) continue;
        place_continuation(goto_and_continue(table, *rest, go->target, go->replace, terminal), finished, next);
      }
    } else {
      for (const UnitReduceMove& m : moves.reduces) continue_unit_reduce(table, wave, m, terminal, finished, next);
    }
    // Every reduction has either finished or died for lack of a goto. If nothing was shifted
    // either, the call declines rather than return an empty result.
    if (gss_is_empty(next)) {
      if (gss_is_empty(finished)) return std::nullopt;
      return finished;
    }
    wave = std::move(next);
  }
}

}  // namespace quarvel::compiler::glr
