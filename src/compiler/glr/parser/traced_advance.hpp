// The traced advance: the instrumented twin of `advance_gss`. It runs the
// same cascade (the same stage functions, instantiated with a recording
// sink), so its result stacks are exactly those of the plain advance, and
// returns them with an `AdvanceTrace`: stage timings (monotonic clock, ns),
// counters of the work done, which stage produced the result, how the
// deterministic run ended and, when `QUARVEL_PROFILE_ADVANCE_TRACE` is on,
// the action looked up at every step.
//
// Field names are the keys of the per-advance dictionaries that
// `commit_token_per_advance` reports, in their order. The record is built
// during one call and owned by the caller afterwards.
//
// Users: `advance_gss_checked_traced` (the traced commit path), tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/glr/table/table.hpp"
#include "ds/gss/leveled_gss.hpp"

namespace quarvel::compiler::glr {

using ds::gss::LeveledGss;

struct GotoTargetTrace {
  std::uint32_t source_state = 0;
  std::uint32_t target_state = 0;
  bool replace = false;
};

// What one reduce would do to the GSS its entry was made on.
struct ReduceTrace {
  std::uint32_t lhs_nt = 0;
  std::uint32_t pop_len = 0;
  std::optional<std::string> lhs_name;
  std::vector<std::uint32_t> goto_sources;     // ascending, distinct
  std::vector<GotoTargetTrace> goto_targets;   // by source, target, replace; distinct
};

// One action looked up for one top state.
struct AdvanceTraceEntry {
  std::uint32_t source_state = 0;
  std::string_view action_kind;  // one of the fixed kind names
  std::optional<std::uint32_t> shift_target;
  std::optional<bool> shift_replace;
  std::vector<ReduceTrace> reduces;
};

// One wave of the general loop.
struct WaveTrace {
  std::uint32_t wave_index = 0;  // 1 for the first wave
  std::vector<std::uint32_t> frontier_states;
  std::vector<AdvanceTraceEntry> branches;
};

struct AdvanceTraceSteps {
  std::vector<AdvanceTraceEntry> det_steps;
  std::vector<WaveTrace> nondet_waves;
};

// `det_exit_reason` codes.
enum class DetExitReason : std::uint32_t {
  NotRun = 0,
  Finished = 1,
  SplitStopped = 2,
  AcceptStopped = 3,
  NoActionOrGoto = 4,
  NoTopState = 5,
  NoVirtualStack = 6,
  CrossingNotSegment = 7,
};

struct AdvanceTrace {
  std::optional<AdvanceTraceSteps> trace;  // only when tracing is on

  std::uint64_t total_ns = 0;
  std::uint64_t clone_ns = 0;
  std::uint64_t fast_path_ns = 0;
  std::uint64_t stack_shift_apply_ns = 0;
  std::uint64_t det_ns = 0;
  std::uint64_t det_floor_cross_ns = 0;
  std::uint64_t nondet_ns = 0;
  std::uint64_t nondet_det_ns = 0;
  std::uint64_t nondet_det_floor_cross_ns = 0;  // the waves' deterministic runs are not instrumented

  std::uint32_t vstack_len = 0;
  std::uint32_t n_reduces_above_floor = 0;
  std::uint32_t n_floor_crossings = 0;
  std::uint32_t n_nondet_waves = 0;
  std::uint32_t n_nondet_branches = 0;
  std::uint32_t top_states = 0;
  std::uint32_t gss_depth = 0;
  std::uint32_t det_exit_reason = 0;
  std::uint32_t det_exit_state = 0;
  std::uint32_t n_det_action_lookups = 0;
  std::uint32_t n_det_goto_lookups = 0;
  std::uint32_t n_det_popn_ops = 0;
  std::uint32_t n_nondet_reduce_ops = 0;
  std::uint32_t n_nondet_merges = 0;
  std::uint32_t n_nondet_isolates = 0;

  bool pure_shift = false;
  bool deterministic_entered = false;
  bool deterministic_finished = false;
  bool nondeterministic_entered = false;
};

struct TracedAdvance {
  LeveledGss stacks;
  AdvanceTrace trace;
};

// `QUARVEL_PROFILE_ADVANCE_TRACE` (truthy switch, read once per process).
bool advance_trace_enabled();

// The input is borrowed. The first form records the step entries when the
// switch is on; the second when `detailed` is set.
TracedAdvance advance_gss_traced(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal);
TracedAdvance advance_gss_traced(const GLRTable& table, const LeveledGss& gss, std::uint32_t terminal, bool detailed);

AdvanceTraceEntry trace_action_entry(const GLRTable& table, std::uint32_t top, const LeveledGss& gss,
                                     const Action* action);
ReduceTrace trace_reduce_detail(const GLRTable& table, const LeveledGss& gss, std::uint32_t lhs, std::uint32_t pop);

}  // namespace quarvel::compiler::glr
