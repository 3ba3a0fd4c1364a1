/*
 * Shrinks cells that hold several stack effects by pushing one new state that stands for all their
 * pushed suffixes. The pass walks the original cells and groups their shifts; each group asks for
 * an interned state, and building that state's rows runs the same grouping again, so the functions
 * are mutually recursive. One context carries the memo, the failed sets, the caps and the work
 * counter through the run. States are only appended, and a failed build cuts the table back to its
 * earlier length. Appending can move the rows, so no reference to one may be kept across a call
 * that can intern.
 */
#include "compiler/glr/table/optimize/recognizer_suffix_quotient.hpp"

#include <algorithm>

#include "compiler/glr/table/lr1_table.hpp"
#include "compiler/glr/table/optimize/inlining_budget.hpp"
#include "compiler/glr/table/optimize/prune_unreachable.hpp"
#include "compiler/glr/table/optimize/row_merge.hpp"
#include "compiler/glr/table/optimize/stack_effect_enumeration.hpp"
#include "compiler/glr/table/row_services.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "platform/errors.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::glr {

namespace {

template <typename T>
void sort_unique(std::vector<T>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

bool guarded_less(const GuardedStackShift& a, const GuardedStackShift& b) {
  return compare_guarded_stack_shifts(a, b) < 0;
}

// Compares guards as stored, so both shifts must be normalized first.
bool same_group(const GuardedStackShift& a, const GuardedStackShift& b) { return a.guards == b.guards && a.pop == b.pop; }

// The terminals of a row in its own iteration order (Default rows densely).
std::vector<std::uint32_t> row_terminals(const ActionRow& row) {
  std::vector<std::uint32_t> terminals;
  for_each_row_action(row, [&](std::uint32_t t, const Action&) { terminals.push_back(t); });
  return terminals;
}

// Needs a non-empty alternative, which set_within_caps ensures for every set that
// intern_quotient_state builds.
std::uint32_t top_of(const SuffixAlternative& alternative) { return alternative.back(); }

const ActionRow& action_row_of(const GLRTable& table, std::uint32_t state) {
  if (state >= table.action_rows.size()) internal_stop("index out of range: suffix state " + std::to_string(state));
  return table.action_rows[state];
}

const GotoRow& goto_row_of(const GLRTable& table, std::uint32_t state) {
  if (state >= table.goto_rows.size()) internal_stop("index out of range: suffix state " + std::to_string(state));
  return table.goto_rows[state];
}

// What one group of shifts (equal guards and pop) becomes.
void emit_group(SuffixQuotientContext& context, GLRTable& table, std::vector<GuardedStackShift>::const_iterator first,
                std::vector<GuardedStackShift>::const_iterator last, std::vector<GuardedStackShift>& out) {
  SuffixAlternativeSet pushes;
  for (auto it = first; it != last; ++it) pushes.push_back(it->pushes);
  sort_unique(pushes);
  // An empty push list has no top state whose rows could be merged, so it keeps the whole group
  // from being quotiented. Otherwise two shifts with pop 2 that push {5} and {7} become one with
  // pop 2 that pushes {q}.
  const bool quotientable =
      pushes.size() >= 2 && std::none_of(pushes.begin(), pushes.end(), [](const auto& p) { return p.empty(); });
  if (quotientable) {
    if (std::optional<std::uint32_t> q = intern_quotient_state(context, table, pushes)) {
      out.push_back(GuardedStackShift{first->guards, first->pop, {*q}});
      return;
    }
  }
  // Without a quotient state the group keeps one record per distinct push list.
  // intern_quotient_state was given a copy, so pushes is still whole here.
  for (SuffixAlternative& sequence : pushes) out.push_back(GuardedStackShift{first->guards, first->pop, std::move(sequence)});
}

// The action of the quotient state on one terminal, or none when the
// terminal has no action there; a failed build answers false.
bool quotient_cell(SuffixQuotientContext& context, GLRTable& table, const SuffixAlternativeSet& set, std::uint32_t terminal,
                   std::optional<Action>& cell) {
  std::vector<GuardedStackShift> effects;
  std::uint64_t accepts = 0;
  for (const SuffixAlternative& alternative : set) {
    const std::uint32_t top = top_of(alternative);
    const Action* action = row_action(action_row_of(table, top), terminal);
    if (action == nullptr) continue;
    // The quotient state itself is popped, then the alternative stands in its place.
    const StackEffect start{1, alternative, {}};
    // All alternatives, cells and nested builds charge the same context.visits, so this work limit
    // spans the run and not one cell.
    if (enumerate_stack_effects(table, terminal, top, *action, start, effects, accepts, context.visits)) return false;
  }
  if (accepts > 0) {
    // A cell holds either Accept or shifts, so a mix of the two cannot be expressed and fails the
    // build. With neither, the cell stays none and the answer is still true.
    if (!effects.empty()) return false;
    cell = Action{Action::Accept{}};
    return true;
  }
  if (effects.empty()) return true;
  // This can create further states and move the row storage; the action pointers of the loop above
  // are no longer in use by then.
  cell = quotient_guarded_stack_shifts(context, table, effects);
  return cell.has_value();
}

// The goto target of the quotient state for one nonterminal; none fails the build.
std::optional<std::uint32_t> quotient_goto(SuffixQuotientContext& context, GLRTable& table, const SuffixAlternativeSet& set,
                                           std::uint32_t nonterminal) {
  SuffixAlternativeSet next;
  for (const SuffixAlternative& alternative : set) {
    const StateTarget* target = goto_row_of(table, top_of(alternative)).find(nonterminal);
    if (target == nullptr) continue;
    SuffixAlternative moved = alternative;
    // A replacing goto overwrites the top, any other is pushed above it: alternative {3, 5} with
    // target 9 becomes {3, 9} or {3, 5, 9}.
    if (target->replace) {
      moved.back() = target->target;
    } else {
      moved.push_back(target->target);
    }
    next.push_back(std::move(moved));
  }
  sort_unique(next);
  // Only one alternative of one state can do without a quotient state. The set {{3, 9}} still
  // needs one, because the goto swaps a single stack entry for a single other.
  if (next.size() == 1 && next[0].size() == 1) return next[0][0];
  return intern_quotient_state(context, table, std::move(next));
}

// Both caps are inclusive. A set refused here is not entered in context.failed.
bool set_within_caps(const SuffixQuotientContext& context, const SuffixAlternativeSet& set) {
  if (set.empty()) return false;
  if (std::any_of(set.begin(), set.end(), [](const auto& a) { return a.empty(); })) return false;
  if (set.size() > context.max_alts) return false;
  return std::none_of(set.begin(), set.end(), [&](const auto& a) { return a.size() > context.max_width; });
}

// Takes back a quotient state whose rows could not be built, with every
// state created after it.
void undo_quotient_state(SuffixQuotientContext& context, GLRTable& table, std::uint32_t q, bool appended_advance,
                         std::uint64_t created_before, SuffixAlternativeSet set) {
  // States are numbered in creation order, so each memo entry at or above q comes from this build
  // or one nested in it. No surviving row names them: outer builds still hold their rows locally
  // and get no number from this one.
  for (auto it = context.memo.begin(); it != context.memo.end();) {
    if (it->second >= q) {
      context.memo.erase(it++);
    } else {
      ++it;
    }
  }
  table.action_rows.resize(q);
  table.goto_rows.resize(q);
  if (appended_advance) table.advance_rows.resize(q);
  table.num_states = q;
  // Gives back the room under max_states; the enumeration visits already spent stay spent.
  context.created = created_before;
  context.failed.insert(std::move(set));
}

}  // namespace

std::size_t SuffixAlternativeSetHash::operator()(const SuffixAlternativeSet& set) const {
  platform::MultiplicativeHasher h;
  // The lengths are hashed too, so {{1, 2}} and {{1}, {2}} feed different words: 1, 2, 1, 2
  // against 2, 1, 1, 1, 2.
  h.add_word(set.size());
  for (const SuffixAlternative& alternative : set) {
    h.add_word(alternative.size());
    for (std::uint32_t s : alternative) h.add_word(s);
  }
  return platform::fold_for_table(h.finish());
}

SuffixQuotientContext SuffixQuotientContext::from_environment() {
  SuffixQuotientContext context;
  context.max_states = env_budget_or_default("QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_STATES", 4096);
  context.max_alts = env_budget_or_default("QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_ALTS", 64);
  context.max_width = env_budget_or_default("QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WIDTH", 8);
  return context;
}

bool recognizer_suffix_quotient_disabled() { return glr_env_flag("QUARVEL_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT"); }

void normalize_guarded_stack_shifts(std::vector<GuardedStackShift>& shifts) {
  for (GuardedStackShift& shift : shifts) {
    // Guard states must be in order before guards are compared, and guards before whole shifts, or
    // equal entries would not be recognized as repeats.
    for (StackShiftGuard& guard : shift.guards) sort_unique(guard.states);
    // Sorting by depth alone keeps the given order within a depth, so guards {4}, {6}, {4} at one
    // depth keep both copies of {4}.
    std::stable_sort(shift.guards.begin(), shift.guards.end(),
                     [](const StackShiftGuard& a, const StackShiftGuard& b) { return a.pop < b.pop; });
    shift.guards.erase(std::unique(shift.guards.begin(), shift.guards.end()), shift.guards.end());
  }
  std::sort(shifts.begin(), shifts.end(), guarded_less);
  shifts.erase(std::unique(shifts.begin(), shifts.end()), shifts.end());
}

bool row_has_multi_stack_shifts(const ActionRow& row) {
  bool found = false;
  for_each_row_action(row, [&](std::uint32_t, const Action& a) {
    if (const auto* shifts = std::get_if<Action::StackShifts>(&a.kind)) found = found || shifts->shifts.size() >= 2;
  });
  return found;
}

std::optional<Action> quotient_guarded_stack_shifts(SuffixQuotientContext& context, GLRTable& table,
                                                    std::vector<GuardedStackShift>& shifts) {
  normalize_guarded_stack_shifts(shifts);
  if (shifts.empty()) return std::nullopt;
  // Sorted by guards, then pop: each group is one run, and the runs come in
  // ascending key order, which fixes the order quotient states are created in.
  std::vector<GuardedStackShift> emitted;
  for (auto first = shifts.cbegin(); first != shifts.cend();) {
    // The run holds at least first itself, so the loop always moves on.
    auto last = std::find_if(first, shifts.cend(), [&](const GuardedStackShift& s) { return !same_group(*first, s); });
    emit_group(context, table, first, last, emitted);
    first = last;
  }
  normalize_guarded_stack_shifts(emitted);
  // One guarded record makes the whole list a guarded action; unguarded records stay in it with an
  // empty guard list.
  if (std::any_of(emitted.begin(), emitted.end(), [](const auto& s) { return !s.guards.empty(); })) {
    return Action{Action::GuardedStackShifts{std::move(emitted)}};
  }
  std::vector<StackShift> plain;
  plain.reserve(emitted.size());
  for (GuardedStackShift& s : emitted) plain.push_back(StackShift{s.pop, std::move(s.pushes)});
  return stack_shifts_to_action(std::move(plain));
}

std::optional<std::uint32_t> intern_quotient_state(SuffixQuotientContext& context, GLRTable& table,
                                                   SuffixAlternativeSet set) {
  // Lookups in memo and failed compare exact sets, so the order must be canonical before either is
  // asked.
  sort_unique(set);
  if (!set_within_caps(context, set)) return std::nullopt;
  if (set.size() == 1 && set[0].size() == 1) return set[0][0];
  // Asked before the limits on states and nesting, so a state already made is still found once
  // those are reached.
  if (auto it = context.memo.find(set); it != context.memo.end()) return it->second;
  if (context.failed.contains(set) || context.created >= context.max_states) return std::nullopt;
  // The set is not marked as failed, so it can still be built later from a shallower level.
  if (context.nesting >= MAX_QUOTIENT_NESTING) return std::nullopt;

  // The state is numbered (and memoized) before its rows exist, so rows that
  // lead back to the same set name it; until then it reads as empty.
  const std::uint32_t q = table.num_states;
  // q also indexes the rows pushed here, so action_rows and goto_rows must each have exactly
  // num_states entries on entry.
  table.num_states += 1;
  table.action_rows.push_back(ActionRow{ActionRow::Sparse{}});
  table.goto_rows.emplace_back();
  // Advance rows are kept in step only if every earlier state already has one; otherwise they are
  // left alone during the build.
  const bool appended_advance = table.advance_rows.size() == q;
  if (appended_advance) table.advance_rows.push_back(advance_row_of(table.action_rows[q], table.num_terminals));
  const std::uint64_t created_before = context.created;
  context.created += 1;
  context.memo.emplace(set, q);

  context.nesting += 1;
  std::optional<std::pair<ActionRow, GotoRow>> rows = build_quotient_state_rows(context, table, set);
  context.nesting -= 1;
  // When a nested set cannot be built, its cell keeps several shifts. A plain list of two or more
  // fails this build as well, while a guarded list is accepted.
  if (!rows || row_has_multi_stack_shifts(rows->first)) {
    undo_quotient_state(context, table, q, appended_advance, created_before, std::move(set));
    return std::nullopt;
  }
  // Must come before the move below, which takes the contents of rows->first.
  if (appended_advance) table.advance_rows[q] = advance_row_of(rows->first, table.num_terminals);
  table.action_rows[q] = std::move(rows->first);
  table.goto_rows[q] = std::move(rows->second);
  return q;
}

std::optional<std::pair<ActionRow, GotoRow>> build_quotient_state_rows(SuffixQuotientContext& context, GLRTable& table,
                                                                      const SuffixAlternativeSet& set) {
  // Rows are looked up by number throughout: nested builds append states.
  std::vector<std::uint32_t> terminals;
  std::vector<std::uint32_t> nonterminals;
  for (const SuffixAlternative& alternative : set) {
    const std::vector<std::uint32_t> own = row_terminals(action_row_of(table, top_of(alternative)));
    terminals.insert(terminals.end(), own.begin(), own.end());
    goto_row_of(table, top_of(alternative)).for_each([&](std::uint32_t n, const StateTarget&) { nonterminals.push_back(n); });
  }
  // Ascending order fixes the order in which nested states are created, and so their numbers.
  sort_unique(terminals);
  sort_unique(nonterminals);

  ActionRow actions{ActionRow::Sparse{}};
  for (std::uint32_t t : terminals) {
    std::optional<Action> cell;
    // Leaving early can strand nested states made for earlier cells; intern_quotient_state then
    // cuts the table back past them.
    if (!quotient_cell(context, table, set, t, cell)) return std::nullopt;
    if (cell) row_set_action(actions, t, std::move(*cell));
  }
  GotoRow gotos;
  for (std::uint32_t n : nonterminals) {
    const std::optional<std::uint32_t> target = quotient_goto(context, table, set, n);
    if (!target) return std::nullopt;
    // The target takes the quotient state's place on the stack.
    goto_row_insert(gotos, n, *target, true);
  }
  return std::make_pair(std::move(actions), std::move(gotos));
}

void recognizer_suffix_quotient(GLRTable& table, tbb::task_arena* pool) {
  if (recognizer_suffix_quotient_disabled()) return;
  SuffixQuotientContext context = SuffixQuotientContext::from_environment();
  bool changed = false;
  // Fixed before the loop, so the quotient states appended during it are not walked; their rows
  // were checked when built.
  const std::uint32_t n = table.num_states;
  for (std::uint32_t s = 0; s < n; ++s) {
    // The terminals are copied out first, since row_set_action changes the row being walked.
    for (std::uint32_t t : row_terminals(table.action_rows[s])) {
      const Action* current = row_action(table.action_rows[s], t);
      if (current == nullptr) continue;
      // Copied because interning can append to action_rows and move the rows, which would leave
      // current dangling.
      const Action before = *current;
      std::optional<Action> replacement;
      if (const auto* shifts = std::get_if<Action::StackShifts>(&before.kind)) {
        std::vector<GuardedStackShift> guarded;
        guarded.reserve(shifts->shifts.size());
        for (const StackShift& shift : shifts->shifts) guarded.push_back(GuardedStackShift{{}, shift.pop, shift.pushes});
        replacement = quotient_guarded_stack_shifts(context, table, guarded);
      } else if (const auto* guarded = std::get_if<Action::GuardedStackShifts>(&before.kind)) {
        std::vector<GuardedStackShift> copy = guarded->shifts;
        replacement = quotient_guarded_stack_shifts(context, table, copy);
      } else if (const auto* split = std::get_if<Action::Split>(&before.kind)) {
        if (split->reduces.empty() && !split->accept && split->shift) {
          replacement = Action{Action::Shift{split->shift->target, split->shift->replace}};
        }
      }
      if (!replacement) continue;
      // A cell left with several plain shifts keeps its old action. For example, pop 1 pushing {5}
      // or {7} and pop 2 pushing {9} end as two shifts, {q} and {9}; q then stays in the table
      // although this cell does not use it.
      const auto* still_multi = std::get_if<Action::StackShifts>(&replacement->kind);
      if (still_multi != nullptr && still_multi->shifts.size() >= 2) continue;
      if (*replacement == before) continue;
      row_set_action(table.action_rows[s], t, std::move(*replacement));
      changed = true;
    }
  }
  // Created states count even when no cell changed, since unused ones must still be pruned.
  if (context.created == 0 && !changed) return;
  extend_advance_rows(table);
  table_validate(table, "recognizer suffix quotient before prune");
  // Drops quotient states that cannot be reached and may renumber the rest, so the state numbers
  // in context.memo must not be used after this.
  prune_unreachable_states(table);
  row_merge(table, pool);
  table_validate(table, "recognizer suffix quotient after merge");
}

}  // namespace quarvel::compiler::glr
