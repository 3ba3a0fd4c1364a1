/*
 * Merges the rows of several states into one state built for their set, and replaces reductions of
 * pop length 1 by what the state behind them does. The merge is recursive: intern_synthetic_state
 * asks for merged rows, a cell with two shift targets asks pending_action_add_shift for one state,
 * and that interns the union of the targets' sets. Rows, num_states and member_sets grow together
 * during this, so a pointer or reference into them must not be kept across a merge. Failure passes
 * upward as an empty optional, as true from the pending_action functions, or as Kind::Failed.
 */
#include "compiler/glr/table/optimize/synthetic_states.hpp"

#include <algorithm>
#include <string>

#include "compiler/glr/table/row_services.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {

// The reference points into a vector that grows when a state is interned, so callers copy what
// they need before they intern.
const StateList& members_of(const SyntheticStates& synthetic, std::uint32_t state) {
  if (state >= synthetic.member_sets.size()) {
    internal_stop("index out of range: state " + std::to_string(state) + " has no member set (" +
                  std::to_string(synthetic.member_sets.size()) + " sets)");
  }
  return synthetic.member_sets[state];
}

const ActionRow& action_row_at(const GLRTable& table, std::uint32_t state) {
  if (state >= table.action_rows.size()) {
    internal_stop("index out of range: state " + std::to_string(state) + " has no action row");
  }
  return table.action_rows[state];
}

const GotoRow& goto_row_at(const GLRTable& table, std::uint32_t state) {
  if (state >= table.goto_rows.size()) {
    internal_stop("index out of range: state " + std::to_string(state) + " has no goto row");
  }
  return table.goto_rows[state];
}

// The result is a hash key in `index` and `failed`, so equal sets must come out in the same form:
// {1,4} and {2,4} join to {1,4,2,4}, sort to {1,2,4,4} and end as {1,2,4}.
StateList sorted_union(StateList a, const StateList& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

bool advance_rows_complete(const GLRTable& table) { return table.advance_rows.size() == table.num_states; }

// The merged cell of one terminal over the members' rows; none on conflict,
// an empty optional action when no member has the cell.
std::optional<std::optional<Action>> merged_cell(const StateList& members, std::uint32_t terminal,
                                                 MergeContext& context) {
  PendingAction pending;
  for (std::uint32_t m : members) {
    // A copy: merging may append states and move the rows.
    const Action* action = row_action(action_row_at(context.table, m), terminal);
    // A member without the cell adds nothing; the others alone decide what the merged cell does.
    if (!action) continue;
    // A conflict empties the outer optional, which fails the whole state. An empty inner optional
    // means just that the cell does not exist.
    if (pending_action_add_action(pending, Action(*action), context)) return std::nullopt;
  }
  return pending_action_into_action(std::move(pending));
}

// Both rows of a new synthetic state, or none when either merge fails.
std::optional<std::pair<ActionRow, GotoRow>> merged_rows(const StateList& members, MergeContext& context) {
  // Action rows merge before goto rows, so states created for shift targets get lower numbers than
  // those created afterwards for goto targets. Swapping the two would renumber them.
  std::optional<ActionRow> actions = merge_member_action_rows(members, context);
  if (!actions) return std::nullopt;
  std::optional<GotoRow> gotos = merge_member_goto_rows(members, context);
  if (!gotos) return std::nullopt;
  return std::make_pair(std::move(*actions), std::move(*gotos));
}

// Removes state `s` and every state appended after it.
void undo_synthetic_states_from(std::uint32_t s, bool advance_appended, MergeContext& context) {
  GLRTable& table = context.table;
  SyntheticStates& synthetic = context.synthetic;
  // Base states are not in the index, since a set of one member is answered without it; the
  // entries dropped here are `s` and states created while its rows were being merged, finished
  // ones included.
  for (auto it = synthetic.index.begin(); it != synthetic.index.end();) {
    if (it->second >= s) {
      // The iterator steps on before its element goes, because erase on an absl flat map returns
      // no next iterator.
      synthetic.index.erase(it++);
    } else {
      ++it;
    }
  }
  table.action_rows.resize(s);
  table.goto_rows.resize(s);
  synthetic.member_sets.resize(s);
  // Without the flag, resize would lengthen an advance vector that holds fewer than `s` rows
  // instead of cutting it.
  if (advance_appended) table.advance_rows.resize(s);
  table.num_states = s;
}

CellResolution resolve_cell(UnitResolutionContext& context, Cell cell, Action action, std::size_t depth);

// One unit reduction (lhs, 1) of the cell: its contribution to `pending`.
// Returns false when the resolution fails.
bool resolve_unit_pair(UnitResolutionContext& context, Cell cell, ReducePair pair, PendingAction& pending,
                       bool& changed, std::size_t depth) {
  GLRTable& table = context.merge.table;
  const auto [s, x] = cell;
  const std::optional<std::uint32_t> target = unit_reduction_goto_target(table, context.predecessors, s, pair.nonterminal);
  // Without an agreed target the reduction is kept and `changed` stays as it was, so a cell made
  // up of such reductions comes back Unchanged.
  if (!target) {
    pending.reduces.push_back(pair);
    return true;
  }
  const Cell next{*target, x};
  // Recorded before the lookup below, so an empty continuation cell is noted too. The dependent is
  // the origin of the whole resolution, not the cell in between, however deep the path is.
  if (next != context.origin) context.dependencies[next].push_back(context.origin);
  const Action* next_action = row_action(action_row_at(table, *target), x);
  if (!next_action) {
    pending.reduces.push_back(pair);
    return true;
  }
  // The action is passed as a copy: resolve_cell moves parts out of it, and merges further down
  // may move the row that next_action points into.
  CellResolution inner = resolve_cell(context, next, Action(*next_action), depth + 1);
  switch (inner.kind) {
    case CellResolution::Kind::Failed:
      return false;
    // The continuation ends in nothing, so the pair adds nothing. Marking the change still
    // matters: it lets the outer cell come out as Removed when no other part remains.
    case CellResolution::Kind::Removed:
      changed = true;
      return true;
    // The cell keeps its action, which is now merged into `pending`. It is looked up again because
    // the nested resolution may have moved the rows. If it holds stack shifts, the merge reports a
    // conflict and the resolution fails.
    case CellResolution::Kind::Unchanged: {
      changed = true;
      const Action* own = row_action(action_row_at(table, *target), x);
      if (!own) internal_stop("unit resolution: the target cell lost its action");
      return !pending_action_add_action(pending, Action(*own), context.merge);
    }
    case CellResolution::Kind::Resolved:
      changed = true;
      return !pending_action_add_action(pending, std::move(*inner.action), context.merge);
  }
  return false;
}

// Walks depth first. For example, cell (5,x) reduces (A,1), the agreed target is 9, and (9,x)
// shifts to 12: the inner call returns Unchanged, shift 12 goes into `pending`, and (5,x) comes
// back Resolved with that shift in place of the reduction.
CellResolution resolve_cell(UnitResolutionContext& context, Cell cell, Action action, std::size_t depth) {
  using Kind = CellResolution::Kind;
  InliningBudget& budget = context.merge.budget;
  if (!budget.charge_stack_effect_visits(1)) return {Kind::Failed, std::nullopt};
  if (budget.aborted()) return {Kind::Failed, std::nullopt};
  // The clock is read when the visit count lands on a multiple of 1024, so at 2048 but not at
  // 2049, which keeps the check cheap.
  if (budget.stack_effect_visits.load() % 1024 == 0 && !budget.check_time()) return {Kind::Failed, std::nullopt};
  // A resolution path this long gives up, as a spent budget does, so a long
  // chain of unit reductions cannot run the thread's stack out.
  if (depth >= MAX_UNIT_RESOLUTION_DEPTH) return {Kind::Failed, std::nullopt};
  // The set holds the cells on the current path. This insert follows the early returns above, so
  // none of them leaves a cell behind; the erase at the end runs after a failure as well. A cell
  // reached again by another path is resolved anew.
  if (!context.in_progress.insert(cell).second) return {Kind::Unchanged, std::nullopt};

  PendingAction pending;
  std::vector<ReducePair> work;
  bool settled = false;
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::Shift>) {
          pending.shift = StateTarget{a.target, a.replace};
        } else if constexpr (std::is_same_v<A, Action::StackShifts> || std::is_same_v<A, Action::GuardedStackShifts>) {
          settled = true;
        } else if constexpr (std::is_same_v<A, Action::Reduce>) {
          work.push_back(ReducePair{a.nonterminal, a.pop});
        } else if constexpr (std::is_same_v<A, Action::Split>) {
          pending.shift = a.shift;
          work = std::move(a.reduces);
          pending.accept = a.accept;
        } else {
          pending.accept = true;
        }
      },
      action.kind);
  CellResolution result{Kind::Unchanged, std::nullopt};
  // Stack shifts skip this block. A plain shift or accept enters it with an empty `work`, so it
  // too stays Unchanged and `pending` is dropped.
  if (!settled) {
    bool changed = false;
    bool failed = false;
    for (const ReducePair& pair : work) {
      if (pair.pop != 1) {
        pending.reduces.push_back(pair);
        continue;
      }
      if (!resolve_unit_pair(context, cell, pair, pending, changed, depth)) {
        failed = true;
        break;
      }
    }
    if (failed) {
      result = {Kind::Failed, std::nullopt};
    } else if (changed) {
      std::optional<Action> finished = pending_action_into_action(std::move(pending));
      // Something changed, so an empty `pending` means that the reductions led to cells with
      // nothing left to do, and the cell goes away.
      result = finished ? CellResolution{Kind::Resolved, std::move(finished)} : CellResolution{Kind::Removed, std::nullopt};
    }
  }
  context.in_progress.erase(cell);
  return result;
}

}  // namespace

// Call it with the table's state count before a state is added: a new state takes its number from
// num_states while its set is pushed at the end, so the two must start level.
SyntheticStates base_member_sets(std::uint32_t num_states) {
  SyntheticStates synthetic;
  synthetic.member_sets.reserve(num_states);
  for (std::uint32_t s = 0; s < num_states; ++s) synthetic.member_sets.push_back(StateList{s});
  return synthetic;
}

bool inlining_cell_check(InliningBudget& budget) {
  if (!budget.charge_cells(1)) return false;
  if (budget.aborted()) return false;
  return budget.check_time();
}

bool pending_action_add_shift(PendingAction& pending, std::uint32_t target, bool replace, MergeContext& context) {
  if (!pending.shift) {
    pending.shift = StateTarget{target, replace};
    return false;
  }
  // One merged shift can carry a single replace flag, so two different flags are a conflict even
  // when the targets are equal.
  if (pending.shift->replace != replace) return true;
  if (pending.shift->target == target) return false;
  // Sets are joined rather than state numbers. If state 20 stands for {3,5} and the new target is
  // 5, the union is {3,5} again and the index gives back 20 instead of a new state.
  const StateList members =
      sorted_union(members_of(context.synthetic, pending.shift->target), members_of(context.synthetic, target));
  const std::optional<std::uint32_t> merged = intern_synthetic_state(members, context);
  if (!merged) return true;
  pending.shift = StateTarget{*merged, replace};
  return false;
}

bool pending_action_add_action(PendingAction& pending, Action action, MergeContext& context) {
  return std::visit(
      [&](auto& a) -> bool {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::Shift>) {
          return pending_action_add_shift(pending, a.target, a.replace, context);
        } else if constexpr (std::is_same_v<A, Action::Reduce>) {
          pending.reduces.push_back(ReducePair{a.nonterminal, a.pop});
          return false;
        } else if constexpr (std::is_same_v<A, Action::Split>) {
          // The shift goes first because it is the part that can conflict; reductions are then
          // appended as they come, repeats included.
          if (a.shift && pending_action_add_shift(pending, a.shift->target, a.shift->replace, context)) return true;
          pending.reduces.insert(pending.reduces.end(), a.reduces.begin(), a.reduces.end());
          if (a.accept) pending.accept = true;
          return false;
        } else if constexpr (std::is_same_v<A, Action::Accept>) {
          pending.accept = true;
          return false;
        } else {
          return true;  // stack shifts do not merge
        }
      },
      action.kind);
}

ActionRow sparse_row_from_pending_actions(std::map<std::uint32_t, PendingAction> cells) {
  ActionRow::Sparse row;
  for (auto& [terminal, pending] : cells) {
    if (std::optional<Action> action = pending_action_into_action(std::move(pending))) {
      action_map_insert(row.map, terminal, std::move(*action));
    }
  }
  return ActionRow{std::move(row)};
}

BitSet member_set_advance_row(const GLRTable& table, const StateList& members) {
  // One bit more than there are terminals, the last for end of input: with 10 terminals the row
  // has 11 bits. The sum is made in 64 bits so that it cannot wrap.
  BitSet row = bitset_new_zeroed(std::uint64_t{table.num_terminals} + 1);
  const bool complete = advance_rows_complete(table);
  for (std::uint32_t m : members) {
    if (complete) {
      if (m >= table.advance_rows.size()) internal_stop("index out of range: state " + std::to_string(m) + " has no advance row");
      row.union_with(table.advance_rows[m]);
    } else {
      row.union_with(advance_row_of(action_row_at(table, m), table.num_terminals));
    }
  }
  return row;
}

std::optional<ActionRow> merge_member_action_rows(const StateList& members, MergeContext& context) {
  // The terminals are gathered before merging starts, because merging a cell may append states and
  // move the rows being walked.
  std::set<std::uint32_t> terminals;
  for (std::uint32_t m : members) {
    for_each_row_action(action_row_at(context.table, m), [&](std::uint32_t t, const Action&) { terminals.insert(t); });
  }
  ActionRow row{ActionRow::Sparse{}};
  for (std::uint32_t t : terminals) {
    if (!inlining_cell_check(context.budget)) return std::nullopt;
    std::optional<std::optional<Action>> cell = merged_cell(members, t, context);
    if (!cell) return std::nullopt;
    if (*cell) row_set_action(row, t, std::move(**cell));
  }
  return row;
}

std::optional<GotoRow> merge_member_goto_rows(const StateList& members, MergeContext& context) {
  std::set<std::uint32_t> nonterminals;
  for (std::uint32_t m : members) {
    goto_row_at(context.table, m).for_each([&](std::uint32_t n, const StateTarget&) { nonterminals.insert(n); });
  }
  GotoRow row;
  for (std::uint32_t n : nonterminals) {
    if (!inlining_cell_check(context.budget)) return std::nullopt;
    std::optional<bool> replace;
    StateList targets;
    for (std::uint32_t m : members) {
      const StateTarget* entry = goto_row_at(context.table, m).find(n);
      if (!entry) continue;
      // One nonterminal with mixed replace flags fails the whole row, and with it the state.
      if (replace && *replace != entry->replace) return std::nullopt;
      replace = entry->replace;
      // Targets are opened into their base members, so sets do not nest: targets 20, standing for
      // {3,5}, and 4 give {3,4,5}. The entry pointers are done with before the intern call below
      // can move the rows.
      const StateList& target_members = members_of(context.synthetic, entry->target);
      targets.insert(targets.end(), target_members.begin(), target_members.end());
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    // Each nonterminal here came from some member's row, so `targets` is not empty and `replace`
    // is set.
    const std::optional<std::uint32_t> target = intern_synthetic_state(targets, context);
    if (!target) return std::nullopt;
    goto_row_insert(row, n, *target, *replace);
  }
  return row;
}

bool failed_member_set_contains(const SyntheticStates& synthetic, const StateList& members) {
  return synthetic.failed.contains(members);
}

std::optional<std::uint32_t> intern_synthetic_state(const StateList& members, MergeContext& context) {
  if (members.empty()) internal_stop("a synthetic state needs at least one member");
  if (members.size() == 1) return members[0];
  SyntheticStates& synthetic = context.synthetic;
  if (!synthetic.index.empty()) {
    if (auto it = synthetic.index.find(members); it != synthetic.index.end()) return it->second;
  }
  if (failed_member_set_contains(synthetic, members)) return std::nullopt;
  InliningBudget& budget = context.budget;
  // A refusal by the budget at this point does not put the set into `failed`; that happens below,
  // when merging the rows fails.
  if (!budget.charge_synthetic_state()) return std::nullopt;
  if (budget.aborted()) return std::nullopt;
  if (!budget.check_time()) return std::nullopt;

  GLRTable& table = context.table;
  const std::uint32_t s = table.num_states;
  std::optional<BitSet> advance;
  // Must come before num_states goes up, since completeness is judged by comparing the number of
  // advance rows with it.
  if (advance_rows_complete(table)) advance = member_set_advance_row(table, members);
  table.num_states += 1;
  // Empty rows hold the place of `s`, so states created during the merge are numbered after it. A
  // merge that meets this set again uses just the number.
  table.action_rows.push_back(ActionRow{ActionRow::Sparse{}});
  table.goto_rows.emplace_back();
  const bool advance_appended = advance.has_value();
  if (advance) table.advance_rows.push_back(std::move(*advance));
  synthetic.member_sets.push_back(members);
  synthetic.index.emplace(members, s);

  std::optional<std::pair<ActionRow, GotoRow>> rows = merged_rows(members, context);
  if (!rows) {
    // With 10 states, {3,5} becomes 10 and a nested {4,6} becomes 11. If {4,6} fails, the table is
    // cut back to 11 states; the failure then reaches {3,5}, which cuts it back to 10. Both sets
    // end in `failed`.
    undo_synthetic_states_from(s, advance_appended, context);
    synthetic.failed.insert(members);
    return std::nullopt;
  }
  // Stored by index, because the vectors may have moved while nested states were appended.
  table.action_rows[s] = std::move(rows->first);
  table.goto_rows[s] = std::move(rows->second);
  return s;
}

std::optional<std::uint32_t> unit_reduction_goto_target(const GLRTable& table,
                                                        const std::vector<StateList>& predecessors,
                                                        std::uint32_t state, std::uint32_t lhs) {
  if (state >= predecessors.size()) internal_stop("index out of range: state " + std::to_string(state) + " has no predecessors");
  const StateList& preds = predecessors[state];
  // A state whose predecessors the pass does not know (one reached only
  // through replacing edges of synthetic states, whose sources it does not
  // follow) cannot show a common target: its reduction stays. Stopping here
  // refused public schemas.
  if (preds.empty()) return std::nullopt;
  const GotoRow& own = goto_row_at(table, state);
  std::optional<std::uint32_t> common;
  for (std::uint32_t p : preds) {
    const StateTarget* entry = goto_row_at(table, p).find(lhs);
    // A predecessor without a goto on `lhs` has no say; when none has one, the result is empty.
    if (!entry) continue;
    if (entry->replace) return std::nullopt;
    const GotoRow& target_row = goto_row_at(table, entry->target);
    // Equal sizes plus containment make the two rows equal. This is needed because without the
    // reduction the reducing state stays on the stack where the target would have stood, and later
    // reductions read its gotos instead.
    if (target_row.size() != own.size()) return std::nullopt;
    bool contained = true;
    target_row.for_each([&](std::uint32_t n, const StateTarget& t) {
      const StateTarget* mine = own.find(n);
      if (!mine || !(*mine == t)) contained = false;
    });
    if (!contained) return std::nullopt;
    // Predecessors going to 9 and 9 give 9; going to 9 and 11 they give none, since the cell can
    // take over the behaviour of one target.
    if (common && *common != entry->target) return std::nullopt;
    common = entry->target;
  }
  return common;
}

CellResolution resolve_unit_reduction_cell(UnitResolutionContext& context, Cell cell, Action action) {
  return resolve_cell(context, cell, std::move(action), 0);
}

}  // namespace quarvel::compiler::glr
