// The profiled commit: the instrumented twin of the byte commit, and the
// timed, profiled and per-advance token commits built on it.
//
// `commit_bytes_core_profiled` gives the same new stacks as the plain commit
// for the same input (the same tokenizer states, the same stacks under each,
// node shapes aside) and fills a `CommitProfile` on the way: 69 counters and
// monotonic-clock durations in nanoseconds. With a sink it also records every
// parser advance with the stacks before and after it. It is for diagnosis:
// it allocates its own maps per call, repeats advances that the plain path
// memoises and uses no commit scratch of the state. The plain commit reads no
// clock, so profiling costs nothing unless this twin runs.
//
// The token commits change the state as a token commit does (stacks, commit
// counter) but write no rollback entry and run no fast-path rerun; the timed
// one raises the counter even for an unknown token, the others refuse such a
// token before any change.
//
// Callers: the `_internal` functions of the Python layer, tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/glr/parser/traced_advance.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "runtime/commit/commit.hpp"
#include "runtime/commit/stack_helpers.hpp"

namespace quarvel::runtime::commit {

// Field positions of a `CommitProfile`, in the order of its dictionary.
namespace profile_field {
enum : std::size_t {
  total_ns, scan_ns, prune_ns, queue_ns, fuse_ns, initial_exec_ns, exec_ns, queue_exec_ns, queue_match_ns,
  queue_enqueue_ns, queue_bookkeeping_ns, advance_ns, advance_may_check_ns, advance_core_ns,
  advance_future_disallow_ns, actionable_ns, may_advance_ns, n_tokenizer_states, n_queue_entries, n_advances,
  adv_n_reduces_above_floor, adv_n_floor_crossings, adv_n_nondet_waves, adv_n_nondet_branches, adv_clone_ns,
  adv_fast_path_ns, adv_stack_shift_apply_ns, adv_det_ns, adv_det_floor_cross_ns, adv_nondet_ns, adv_vstack_len,
  adv_gss_depth, adv_det_exit_reason, adv_det_exit_state, adv_n_det_action_lookups, adv_n_det_goto_lookups,
  adv_n_det_popn_ops, adv_n_nondet_reduce_ops, adv_n_nondet_merges, adv_n_nondet_isolates, adv_nondet_det_ns,
  adv_nondet_det_floor_cross_ns, adv_summary_ns, fast_path_total_ns, fast_path_tokenizer_exec_ns,
  fast_path_match_scan_ns, fast_path_end_state_check_ns, fast_path_prune_ns, fast_path_advance_ns,
  fast_path_future_disallow_ns, fast_path_fuse_ns, fast_path_state_update_ns, failed_fast_path_probe_ns,
  linear_fast_path_total_ns, linear_fast_path_exec_ns, linear_fast_path_match_scan_ns,
  linear_fast_path_end_state_check_ns, linear_fast_path_advance_ns, linear_fast_path_action_lookup_ns,
  linear_fast_path_carried_gate_ns, linear_fast_path_materialize_ns, linear_fast_path_apply_action_wall_ns,
  linear_fast_path_profile_bookkeeping_ns, linear_fast_path_future_disallow_ns, linear_fast_path_fuse_ns,
  linear_fast_path_eligibility_ns, linear_fast_path_setup_ns, linear_fast_path_state_update_ns,
  linear_fast_path_steps, count
};
}  // namespace profile_field

inline constexpr std::size_t COMMIT_PROFILE_FIELDS = profile_field::count;
static_assert(COMMIT_PROFILE_FIELDS == 69);

struct CommitProfile {
  std::array<std::uint64_t, COMMIT_PROFILE_FIELDS> values{};
  std::uint64_t& operator[](std::size_t field) { return values[field]; }
  std::uint64_t operator[](std::size_t field) const { return values[field]; }
};
// The dictionary keys, in field order.
extern const std::array<const char*, COMMIT_PROFILE_FIELDS> COMMIT_PROFILE_KEYS;
// Whether the per-advance result leaves the field out of its profile.
bool omitted_from_per_advance_profile(std::size_t field);

// Adds the trace's counts and durations into the adv_ sums; the last
// advance's vstack length, depth and deterministic exit overwrite theirs.
void fold_advance_trace(CommitProfile& profile, const compiler::glr::AdvanceTrace& trace);

struct AdvanceTraceRecord {
  std::uint32_t terminal_id = 0;
  std::uint32_t tokenizer_state = 0;
  ds::gss::EnumeratedStacks gss_stacks_before;
  ds::gss::EnumeratedStacks gss_stacks_after;
  GssShapeSummary gss_before;
  GssShapeSummary gss;
  std::uint64_t match_start = 0;
  std::uint64_t match_end = 0;
  std::uint64_t token_bound = 0;
  std::string match_bytes;
  compiler::glr::AdvanceTrace trace;
  std::uint64_t summary_ns = 0;
};
using AdvanceTraceSink = std::vector<AdvanceTraceRecord>;

struct AdvanceSite {
  std::uint32_t tokenizer_state = 0;
  std::uint32_t terminal = 0;
  std::uint64_t match_start = 0;
  std::uint64_t match_end = 0;
  std::uint64_t token_bound = 0;
};
// Appends the record of one advance (more than 4096 stacks on a side stops
// the call); returns the nanoseconds it took.
std::uint64_t push_advance_trace_record(AdvanceTraceSink& sink, const AdvanceSite& site, const LeveledGss& before,
                                        const LeveledGss& after, std::string_view match_bytes,
                                        const compiler::glr::AdvanceTrace& trace);

// The byte commit with its profile. `fast_paths` permits the single-state
// fast path; without it every commit takes the scan phase and the position
// worklist. A failure leaves `stacks` empty.
CommitResult commit_bytes_core_profiled(const Constraint& record, ParserStacks& stacks, std::string_view bytes,
                                        AdvanceTraceSink* sink, bool fast_paths, CommitProfile& profile,
                                        const AdvanceRoute& route);
CommitResult commit_bytes_core_profiled(const Constraint& record, ParserStacks& stacks, std::string_view bytes,
                                        AdvanceTraceSink* sink, bool fast_paths, CommitProfile& profile);

// One token on the given stacks, profiled: the special-token advance first,
// then the bytes, then the merge; `total_ns` covers the three. A failure
// leaves `stacks` empty and the profile zero.
CommitResult commit_token_core_profiled(const Constraint& record, ParserStacks& stacks, std::uint32_t token_id,
                                        AdvanceTraceSink* sink, bool fast_paths, CommitProfile& profile,
                                        const AdvanceRoute& route);

struct TimedCommit {
  CommitResult error;
  std::uint64_t elapsed_ns = 0;
};
struct ProfiledCommit {
  CommitResult error;
  CommitProfile profile;
};
struct PerAdvanceCommit {
  CommitResult error;
  AdvanceTraceSink advances;
  std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>> final_stacks;
  CommitProfile profile;
};

TimedCommit state_commit_token_timed_ns(RuntimeState& state, std::uint32_t token_id);
ProfiledCommit state_commit_token_profiled(RuntimeState& state, std::uint32_t token_id);
// Fast paths only when `QUARVEL_PROFILE_ALLOW_FAST_PATHS` reads true at
// this call (read on every call, not cached).
PerAdvanceCommit state_commit_token_per_advance(RuntimeState& state, std::uint32_t token_id);

}  // namespace quarvel::runtime::commit
