/*
 * Finds better actions for the cells of the candidate states, writes them into the table and can
 * take them back. scan_and_resolve first evaluates the candidates as separate parallel tasks, then
 * walks their results on one thread, where unit resolution may append states to the table. It
 * queues updates without touching the scanned cells; apply_pending_updates writes them and saves
 * the former content in the journal. The journal must be opened before the scan, because
 * roll_back_table cuts off whatever lies beyond the sizes noted in it.
 */
#include "compiler/glr/table/optimize/unit_inlining_scan.hpp"

#include <memory>
#include <string>

#include "compiler/glr/table/build_profile.hpp"
#include "compiler/glr/table/parallel_map.hpp"
#include "compiler/glr/table/row_services.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::glr {

namespace {

struct StateScanResult {
  std::uint32_t state = 0;
  std::vector<CellInlineResult> results;
  std::vector<CellDependency> dependencies;
  // Held by pointer because the record's atomic counters cannot be moved, while the result has to
  // be.
  std::unique_ptr<InliningBudget> budget;
};

// The shared record's start instant and limits, counters at zero.
std::unique_ptr<InliningBudget> private_budget(const InliningBudget& shared) {
  auto budget = std::make_unique<InliningBudget>();
  // Sharing the start instant holds a task to the common deadline instead of giving it max_ms of
  // its own.
  budget->start = shared.start;
  budget->max_ms = shared.max_ms;
  budget->max_iterations = shared.max_iterations;
  budget->max_cells = shared.max_cells;
  budget->max_synthetic_states = shared.max_synthetic_states;
  budget->max_stack_effect_visits = shared.max_stack_effect_visits;
  return budget;
}

// A task has its own result, budget, dependency list and ancestor cache, so these need no locking.
// The private charges reach the shared budget later, in carry_task_budget.
std::vector<StateScanResult> stack_phase(const ScanInput& input) {
  return ordered_parallel_map<StateScanResult>(input.pool, input.candidates.size(), [&](std::size_t i) {
    StateScanResult out;
    out.state = input.candidates[i];
    out.budget = private_budget(input.budget);
    if (out.state >= input.table.action_rows.size()) {
      internal_stop("index out of range: candidate state " + std::to_string(out.state) + " has no action row");
    }
    AncestorCache ancestors;
    out.results = evaluate_reduce_cells(
        {input.table, input.predecessors, out.state, input.dirty, ancestors, out.dependencies, *out.budget});
    return out;
  });
}

// The class is an index into the `kinds` counters: a reduction popping 0, 1 or at least 2 gives 0,
// 1 or 2, so pop 5 counts under 2, and a split gives 3.
std::size_t action_class(const Action& action) {
  if (const auto* reduce = std::get_if<Action::Reduce>(&action.kind)) return reduce->pop >= 2 ? 2 : reduce->pop;
  if (std::holds_alternative<Action::Split>(action.kind)) return 3;
  internal_stop("only stack-inlining candidates are classified");
}

// Pop lengths are not looked at here; resolve_cell sorts out the reductions that pop one state and
// keeps the others.
bool unit_candidate(const Action& action) {
  const auto* split = std::get_if<Action::Split>(&action.kind);
  return split && split->shift && !split->accept && !split->reduces.empty();
}

// Adds one task's private charges to the shared record; false once aborted.
bool carry_task_budget(const StateScanResult& task, InliningBudget& shared) {
  shared.synthetic_states.fetch_add(task.budget->synthetic_states.load());
  const std::uint64_t visits = task.budget->stack_effect_visits.load();
  // fetch_add returns the value before the addition, so `visits` is added again to get the new
  // total. With a limit of 1000 and 900 already used, 100 more pass and 101 abort.
  if (shared.stack_effect_visits.fetch_add(visits) + visits > shared.max_stack_effect_visits) {
    shared.abort(InliningAbortReason::StackEffectVisits);
  }
  if (task.budget->aborted()) shared.abort(task.budget->reason());
  return !shared.aborted();
}

// has_content with an empty `content` means that the cell is to be removed; without has_content it
// stays as it is.
struct Decision {
  bool stop = false;  // the phase ends
  bool has_content = false;
  std::optional<Action> content;
};

// Steps 2 to 9 for one result whose cell holds `current`.
Decision decide_cell(ScanInput& input, ScanOutput& output, std::uint32_t state, CellInlineResult& result,
                     const Action& current, bool& stack_update) {
  ScanCounters& c = output.counters;
  c.candidates += 1;
  c.outcomes[static_cast<std::size_t>(result.outcome)] += 1;
  const std::size_t kind = action_class(current);
  c.kinds[kind] += 1;
  const bool unit = unit_candidate(current);
  if (unit) c.unit_candidates += 1;
  // Looking up the goto target walks the predecessors, so this count is made just when profiling
  // asks for it.
  if (input.profiling) {
    const auto* reduce = std::get_if<Action::Reduce>(&current.kind);
    if (reduce && reduce->pop == 1 &&
        unit_reduction_goto_target(input.table, input.predecessors, state, reduce->nonterminal)) {
      c.direct_unit_candidates += 1;
      if (result.action) c.direct_unit_resolved += 1;
    }
  }
  stack_update = result.action.has_value();
  if (stack_update) {
    c.stack_resolved += 1;
    c.resolved_kinds[kind] += 1;
  }
  // The counters above have already taken in this candidate, even if the budget ends the phase
  // here.
  if (!inlining_cell_check(input.budget)) return {true};
  Decision decision;
  // A result from the stack phase wins; unit resolution is tried when there is none.
  if (result.action) {
    decision.has_content = true;
    decision.content = std::move(result.action);
  } else if (unit) {
    // A fresh context per cell: the path set starts empty, and the cell is its own origin, to
    // which the continuation cells met on the way are tied.
    UnitResolutionContext context{{input.table, input.synthetic, input.budget}, input.predecessors, {},
                                  Cell{state, result.terminal}, input.dependencies};
    CellResolution resolution = resolve_unit_reduction_cell(context, Cell{state, result.terminal}, Action(current));
    // Removed leaves `content` empty on purpose. Failed and Unchanged set nothing, so the cell is
    // left alone.
    if (resolution.kind == CellResolution::Kind::Removed) {
      decision.has_content = true;
    } else if (resolution.kind == CellResolution::Kind::Resolved) {
      decision.has_content = true;
      decision.content = std::move(resolution.action);
    }
  }
  // The budget can run out inside the resolution, which then looks like an ordinary failure; this
  // check turns it into the end of the phase.
  if (input.budget.aborted()) decision.stop = true;
  return decision;
}

}  // namespace

TableJournal open_table_journal(const GLRTable& table) {
  TableJournal journal;
  journal.action_rows = table.action_rows.size();
  journal.goto_rows = table.goto_rows.size();
  journal.advance_row_count = table.advance_rows.size();
  journal.num_states = table.num_states;
  journal.advance_rows_active = table.advance_rows.size() == table.action_rows.size();
  return journal;
}

void roll_back_table(GLRTable& table, const TableJournal& journal) {
  // The size tests make sure that resize shortens the vectors and does not lengthen them.
  if (table.action_rows.size() > journal.action_rows) table.action_rows.resize(journal.action_rows);
  if (table.goto_rows.size() > journal.goto_rows) table.goto_rows.resize(journal.goto_rows);
  if (table.advance_rows.size() > journal.advance_row_count) table.advance_rows.resize(journal.advance_row_count);
  table.num_states = journal.num_states;
  // A cell is journaled once, with its oldest content, so the order of restoring does not matter.
  // Empty content stands for a cell that did not exist.
  for (const auto& [cell, content] : journal.cells) {
    if (cell.first >= table.action_rows.size()) {
      internal_stop("index out of range: journaled state " + std::to_string(cell.first) + " has no action row");
    }
    ActionRow& row = table.action_rows[cell.first];
    if (content) {
      row_set_action(row, cell.second, *content);
    } else {
      row_remove_action(row, cell.second);
    }
  }
  for (const auto& [state, advance] : journal.advance_rows) {
    if (state >= table.advance_rows.size()) {
      internal_stop("index out of range: journaled state " + std::to_string(state) + " has no advance row");
    }
    table.advance_rows[state] = advance;
  }
}

ScanOutput scan_and_resolve(ScanInput input) {
  ScanOutput output;
  const bool timed = input.profiling;
  Stopwatch stack_clock;
  std::vector<StateScanResult> tasks = stack_phase(input);
  if (timed) output.stack_phase_ms = stack_clock.elapsed_ms();
  Stopwatch unit_clock;
  InliningBudget& budget = input.budget;
  if (!budget.aborted()) {
    bool stop = false;
    for (StateScanResult& task : tasks) {
      // The remaining tasks are dropped, but updates already queued stay in the output, so a
      // caller has to look at the budget before using them.
      if (!carry_task_budget(task, budget)) break;
      for (const CellDependency& d : task.dependencies) {
        const Cell origin{d.origin_state, d.origin_terminal};
        const Cell continuation{d.state, d.terminal};
        // Entered before the task's results are looked at, so a cell that gets no update still has
        // its dependencies recorded. A cell is not listed as depending on itself.
        if (origin != continuation) input.dependencies[continuation].push_back(origin);
      }
      for (CellInlineResult& result : task.results) {
        const Action* found = row_action(input.table.action_rows[task.state], result.terminal);
        if (!found) continue;
        const Action current = *found;  // a copy: synthetic states may move the rows
        bool stack_update = false;
        Decision decision = decide_cell(input, output, task.state, result, current, stack_update);
        if (decision.stop) {
          stop = true;
          break;
        }
        if (!decision.has_content) continue;
        // An equal action is not queued, so it does not count as an update or mark the state as
        // changed.
        if (decision.content && *decision.content == current) continue;
        (stack_update ? output.counters.stack_updates : output.counters.unit_updates) += 1;
        output.updates.push_back({task.state, result.terminal, std::move(decision.content)});
      }
      if (stop) break;
    }
  }
  if (timed) output.unit_phase_ms = unit_clock.elapsed_ms();
  return output;
}

namespace {

// Returns a copy, so the value outlives a change to the row. Stack shifts have no shift part here.
std::optional<StateTarget> shift_part(const Action* action) {
  if (!action) return std::nullopt;
  if (const auto* shift = std::get_if<Action::Shift>(&action->kind)) return StateTarget{shift->target, shift->replace};
  if (const auto* split = std::get_if<Action::Split>(&action->kind)) return split->shift;
  return std::nullopt;
}

}  // namespace

ApplyOutput apply_pending_updates(GLRTable& table, TableJournal& journal,
                                  const std::vector<InliningPendingUpdate>& updates,
                                  std::set<std::uint32_t>& changed_states) {
  ApplyOutput output;
  for (const InliningPendingUpdate& update : updates) {
    if (update.state >= table.action_rows.size()) {
      internal_stop("index out of range: updated state " + std::to_string(update.state) + " has no action row");
    }
    ActionRow& row = table.action_rows[update.state];
    const std::uint32_t t = update.terminal;
    // States appended after the journal was opened need no saved cells, because a rollback cuts
    // them off whole.
    if (update.state < journal.num_states) {
      // Saved at the first write alone. If a cell goes from A to B and later to C, the journal
      // must keep A; saving again would make a rollback stop at B.
      if (!journal.cells.contains({update.state, t})) {
        const Action* before = row_action(row, t);
        journal.cells.emplace(std::make_pair(update.state, t), before ? std::optional<Action>(*before) : std::nullopt);
      }
      // The whole advance row is saved once per state, before a removal below can clear a bit in
      // it.
      if (journal.advance_rows_active && !journal.advance_rows.contains(update.state)) {
        journal.advance_rows.emplace(update.state, table.advance_rows.at(update.state));
      }
    }
    // Read before the row changes, to compare the shift parts: turning a split with shift 7 into a
    // plain shift 7 is no change, while going from shift 7 to shift 9 is one.
    const std::optional<StateTarget> old_shift = shift_part(row_action(row, t));
    if (!update.content) {
      row_remove_action(row, t);
      if (old_shift) output.shift_part_changes += 1;
      // The table must have one advance row per state, and the terminal must own a bit: end of
      // input uses bit num_terminals, the others their own number.
      if (table.advance_rows.size() == table.num_states && (t == END_OF_INPUT || t < table.num_terminals)) {
        const std::uint64_t bit = t == END_OF_INPUT ? table.num_terminals : t;
        BitSet& advance = table.advance_rows[update.state];
        if (bit < advance.len) advance.remove(bit);
      }
    } else {
      if (old_shift != shift_part(&*update.content)) output.shift_part_changes += 1;
      row_set_action(row, t, *update.content);
    }
    // The set holds a state once however many of its cells change, while changed_cells gets one
    // entry per update, in the order applied.
    changed_states.insert(static_cast<std::uint32_t>(update.state));
    output.changed_cells.push_back({static_cast<std::uint32_t>(update.state), t});
  }
  return output;
}

}  // namespace quarvel::compiler::glr
