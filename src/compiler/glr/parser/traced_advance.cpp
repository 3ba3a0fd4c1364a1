/*
 * Runs a GLR advance while recording what it did: counters, timings and, on request, an entry for
 * each step. advance_gss_traced passes an AdvanceTraceSink to the advance, whose callbacks fill
 * the trace as the work goes on. Counters are kept in either mode, while step entries are built
 * only when steps() yields a place for them. Some callbacks depend on earlier ones: wave_begin
 * must open a wave before branches are added to it, and fast_path_chosen starts the clock that
 * shift_all_tops_answered reads.
 */
#include "compiler/glr/parser/traced_advance.hpp"

#include <algorithm>
#include <tuple>

#include "compiler/glr/parser/internal/advance_sink.hpp"
#include "compiler/glr/parser/parser_table.hpp"
#include "ds/gss/gss_merge.hpp"
#include "platform/truthy_setting.hpp"

namespace quarvel::compiler::glr {

namespace {

using namespace ds::gss;
using Td = TerminalsDisallowed;

// The values of the top run: the root Segment's values and those of a
// Segment chain right under it.
std::uint32_t top_run_length(const LeveledGss& gss) {
  if (!is_interface_over_segment<Td>(gss)) return 0;
  const SegmentData& segment = gss->interface().lower->segment();
  // A root Segment of 3 values over a Segment whose run_len is 5 gives 8.
  std::uint64_t n = segment.values.size();
  if (segment.rest->is_segment()) n += segment.rest->segment().run_len;
  return static_cast<std::uint32_t>(n);
}

// Books a whole strategy at once, since its single steps are not reported. With 3 tops
// UnitReduceFanIn adds 3 reductions and 1 merge; UnitReduceWaves with 4 tops, 3 of them reducing,
// adds 3 reductions and 4 merges. A strategy without a case here adds nothing.
void add_strategy_counters(AdvanceTrace& trace, MultiTopStrategy which, std::uint32_t tops, std::uint32_t reduces) {
  switch (which) {
    case MultiTopStrategy::LoneUnitReduce:
    case MultiTopStrategy::CommonRestUnitReduce:
      trace.n_nondet_reduce_ops += 1;
      trace.n_nondet_merges += 1;
      break;
    case MultiTopStrategy::UnitReduceFanIn:
      trace.n_nondet_reduce_ops += tops;
      trace.n_nondet_merges += 1;
      break;
    case MultiTopStrategy::UnitReduceWaves:
      trace.n_nondet_reduce_ops += reduces;
      trace.n_nondet_merges += tops;
      break;
    case MultiTopStrategy::CommonRestShifts:
    case MultiTopStrategy::ShiftGroups:
      trace.n_nondet_merges += 1;
      break;
  }
}

// The kind name of an action ("none" for no action).
std::string_view action_kind_name(const Action* action) {
  if (!action) return "none";
  // The names are string literals, so the returned view outlives the action. The last branch takes
  // whatever kind is not named before it, so a newly added kind needs its own branch or it will be
  // reported as accept.
  return std::visit(
      [](const auto& a) -> std::string_view {
        using K = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<K, Action::Shift>) return "shift";
        else if constexpr (std::is_same_v<K, Action::StackShifts>) return "stack-shifts";
        else if constexpr (std::is_same_v<K, Action::GuardedStackShifts>) return "guarded-stack-shifts";
        else if constexpr (std::is_same_v<K, Action::Reduce>) return "reduce";
        else if constexpr (std::is_same_v<K, Action::Split>) return a.accept ? "split-accept" : "split";
        else return "accept";
      },
      action->kind);
}

}  // namespace

// The setting is read on the first call and kept for the life of the process.
bool advance_trace_enabled() {
  static const bool enabled = platform::parse_truthy_env_value("QUARVEL_PROFILE_ADVANCE_TRACE");
  return enabled;
}

// Works out what a reduction would do without performing it: it pops, looks at each state exposed
// on top and asks the goto table for the left-hand side there. An lhs beyond the name table leaves
// the name at its default.
ReduceTrace trace_reduce_detail(const GLRTable& table, const LeveledGss& gss, std::uint32_t lhs, std::uint32_t pop) {
  ReduceTrace detail;
  detail.lhs_nt = lhs;
  detail.pop_len = pop;
  if (lhs < table.nonterminal_names.size()) detail.lhs_name = table.nonterminal_names[lhs];
  for (const auto& [exposed, stacks] : pop_and_split_by_top(gss, pop)) {
    // Recorded before the goto lookup, so a state without a goto still appears among the sources
    // but has no target.
    detail.goto_sources.push_back(exposed);
    if (const StateTarget* go = goto_lookup(table, exposed, lhs))
      detail.goto_targets.push_back({exposed, go->target, go->replace});
  }
  // Sorting is needed for the removal of repeats, which only sees neighbours, and it also makes
  // the lists independent of the order of the split.
  std::sort(detail.goto_sources.begin(), detail.goto_sources.end());
  detail.goto_sources.erase(std::unique(detail.goto_sources.begin(), detail.goto_sources.end()),
                            detail.goto_sources.end());
  auto key = [](const GotoTargetTrace& g) { return std::make_tuple(g.source_state, g.target_state, g.replace); };
  std::sort(detail.goto_targets.begin(), detail.goto_targets.end(),
            [&](const auto& a, const auto& b) { return key(a) < key(b); });
  detail.goto_targets.erase(std::unique(detail.goto_targets.begin(), detail.goto_targets.end(),
                                        [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                            detail.goto_targets.end());
  return detail;
}

// Describes one action for the trace. `gss` should hold the stacks that have `top` on top, since
// the reductions are worked out on it. Stack shifts, guarded stack shifts and accept are recorded
// by kind name alone.
AdvanceTraceEntry trace_action_entry(const GLRTable& table, std::uint32_t top, const LeveledGss& gss,
                                     const Action* action) {
  AdvanceTraceEntry entry;
  entry.source_state = top;
  entry.action_kind = action_kind_name(action);
  if (!action) return entry;
  if (const auto* shift = std::get_if<Action::Shift>(&action->kind)) {
    entry.shift_target = shift->target;
    entry.shift_replace = shift->replace;
  } else if (const auto* reduce = std::get_if<Action::Reduce>(&action->kind)) {
    entry.reduces.push_back(trace_reduce_detail(table, gss, reduce->nonterminal, reduce->pop));
  } else if (const auto* split = std::get_if<Action::Split>(&action->kind)) {
    if (split->shift) {
      entry.shift_target = split->shift->target;
      entry.shift_replace = split->shift->replace;
    }
    // A split can carry a shift as well as reductions, so both are recorded in the same entry.
    for (const ReducePair& r : split->reduces)
      entry.reduces.push_back(trace_reduce_detail(table, gss, r.nonterminal, r.pop));
  }
  return entry;
}

namespace internal {

void AdvanceTraceSink::single_top_action(const GLRTable& table, std::uint32_t top, const Action& action,
                                         const LeveledGss& gss) {
  if (AdvanceTraceSteps* s = steps()) s->det_steps.push_back(trace_action_entry(table, top, gss, &action));
}

// The clock restarts here so that choosing the path and applying it are timed apart.
void AdvanceTraceSink::fast_path_chosen(bool pure_shift) {
  if (pure_shift) trace_.pure_shift = true;
  trace_.fast_path_ns = since(stage_start_);
  apply_start_ = Clock::now();
}

// Choosing and applying are not separated on this path, so both fields receive the same span and
// must not be added together.
void AdvanceTraceSink::single_top_reduced() {
  trace_.fast_path_ns = since(stage_start_);
  trace_.stack_shift_apply_ns = trace_.fast_path_ns;
}

void AdvanceTraceSink::shift_all_tops_answered() {
  trace_.pure_shift = true;
  trace_.stack_shift_apply_ns += since(apply_start_);
}

void AdvanceTraceSink::det_entered(const VirtualStack& vs) {
  trace_.deterministic_entered = true;
  trace_.vstack_len = static_cast<std::uint32_t>(vstack_visible_depth(vs));
}

// The lookup is counted even without step detail. vstack_into_gss takes its argument by move, so
// it is given a copy and the running advance keeps its own stack; that copy is made only when
// entries are kept.
void AdvanceTraceSink::det_turn(const GLRTable& table, std::uint32_t top, const Action* action,
                                const VirtualStack& vs) {
  ++trace_.n_det_action_lookups;
  if (AdvanceTraceSteps* s = steps())
    s->det_steps.push_back(trace_action_entry(table, top, vstack_into_gss(VirtualStack(vs)), action));
}

// A crossing counts as one pop and one goto lookup per exposed top, so 3 exposed tops add 1, 1 and
// 3. The time adds up over all crossings.
void AdvanceTraceSink::floor_cross_end(std::size_t exposed_tops) {
  ++trace_.n_floor_crossings;
  ++trace_.n_det_popn_ops;
  trace_.n_det_goto_lookups += static_cast<std::uint32_t>(exposed_tops);
  trace_.det_floor_cross_ns += since(cross_start_);
}

// The reason is stored as its number, together with the state where the deterministic part
// stopped. Only Finished marks that part as having completed the advance.
void AdvanceTraceSink::det_exit(DetExitReason reason, std::uint32_t state) {
  trace_.det_exit_reason = static_cast<std::uint32_t>(reason);
  trace_.det_exit_state = state;
  trace_.det_ns = since(det_start_);
  if (reason == DetExitReason::Finished) trace_.deterministic_finished = true;
}

void AdvanceTraceSink::nondet_begin() {
  trace_.nondeterministic_entered = true;
  nondet_start_ = Clock::now();
}

// The counter goes up first, so the number stored with the wave includes the wave itself. Its
// branch list starts empty and is filled by the callbacks that follow.
void AdvanceTraceSink::wave_begin(const LeveledGss& wave) {
  ++trace_.n_nondet_waves;
  if (AdvanceTraceSteps* s = steps()) {
    TopValues tops = gss_top_values<Td>(wave);
    s->nondet_waves.push_back({trace_.n_nondet_waves, std::vector<std::uint32_t>(tops.begin(), tops.end()), {}});
  }
}

// Reports all tops of a wave that one strategy settled together. `wave` must be the wave as it was
// before the strategy ran, because the tops and their actions are read from it again.
void AdvanceTraceSink::strategy_answered(const GLRTable& table, const LeveledGss& wave, std::uint32_t terminal,
                                         MultiTopStrategy which) {
  TopValues tops = gss_top_values<Td>(wave);
  std::uint32_t reduces = 0;
  AdvanceTraceSteps* s = steps();
  for (std::uint32_t top : tops) {
    const Action* action = state_action(table, top, terminal);
    // Only plain reductions count here; a split that contains reductions does not.
    if (action && std::holds_alternative<Action::Reduce>(action->kind)) ++reduces;
    if (s) s->nondet_waves.back().branches.push_back(
        trace_action_entry(table, top, gss_rest_under_top<Td>(wave, top), action));
  }
  auto t = static_cast<std::uint32_t>(tops.size());
  trace_.n_nondet_branches += t;
  add_strategy_counters(trace_, which, t, reduces);
}

// Each visited top counts as a branch, but as an isolate only when it has an action.
void AdvanceTraceSink::top_visited(const GLRTable& table, const LeveledGss& wave, std::uint32_t top,
                                   const Action* action) {
  ++trace_.n_nondet_branches;
  if (AdvanceTraceSteps* s = steps())
    s->nondet_waves.back().branches.push_back(trace_action_entry(table, top, gss_rest_under_top<Td>(wave, top), action));
  if (action) ++trace_.n_nondet_isolates;
}

}  // namespace internal

TracedAdvance advance_gss_traced(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal, bool detailed) {
  using internal::AdvanceTraceSink;
  AdvanceTrace trace;
  auto start = AdvanceTraceSink::Clock::now();
  // The advance consumes its argument, so it gets a copy and the caller's GSS stays usable; the
  // cost of the copy is reported separately as clone_ns.
  LeveledGss own = gss;
  trace.clone_ns = AdvanceTraceSink::since(start);
  trace.top_states = static_cast<std::uint32_t>(gss_top_values<Td>(gss).size());
  trace.gss_depth = gss_depth<Td>(gss);
  trace.vstack_len = top_run_length(gss);
  // The step lists must exist before the advance starts, since the callbacks write into them as it
  // runs.
  if (detailed) trace.trace.emplace();
  AdvanceTraceSink sink(trace);
  LeveledGss result = internal::advance_gss_with(table, std::move(own), terminal, sink);
  // The total runs from before the copy, so it also covers the depth and top measurements and the
  // tracing work itself.
  trace.total_ns = AdvanceTraceSink::since(start);
  return {std::move(result), std::move(trace)};
}

TracedAdvance advance_gss_traced(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal) {
  return advance_gss_traced(table, gss, terminal, advance_trace_enabled());
}

}  // namespace quarvel::compiler::glr
