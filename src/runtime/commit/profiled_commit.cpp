/*
 * Runs the commit of a token or a run of bytes with clocks and counters around its steps and, when
 * given a sink, records parser advances one by one. The token-level core separates special tokens
 * from byte tokens; the byte-level core tries a single-state path, then a token walk, then a
 * worklist over byte positions. They share one CommitProfile, an optional sink, and the
 * ParserStacks, which they replace in place. Order matters: the byte-level core resets the profile
 * when it starts, and records made on a remainder of the bytes are shifted to whole-commit
 * positions after each stage.
 */
#include "runtime/commit/profiled_commit.hpp"

#include <chrono>
#include <limits>
#include <iterator>
#include <map>

#include "compiler/glr/parser/parser_table.hpp"
#include "compiler/glr/parser/row_presence.hpp"
#include "ds/gss/virtual_stack.hpp"
#include "ds/gss/fusion.hpp"
#include "ds/gss/gss_ops.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"
#include "runtime/commit/commit_road.hpp"
#include "runtime/commit/scan.hpp"
#include "runtime/commit/stack_shift.hpp"
#include "runtime/queries.hpp"

namespace quarvel::runtime::commit {

namespace P = profile_field;

// The array's length is fixed by COMMIT_PROFILE_FIELDS: one key too many does not compile, but a
// missing one does and leaves a null pointer at the end. A new profile field therefore needs its
// key added here by hand, at the position of its index.
const std::array<const char*, COMMIT_PROFILE_FIELDS> COMMIT_PROFILE_KEYS = {
    "total_ns", "scan_ns", "prune_ns", "queue_ns", "fuse_ns", "initial_exec_ns", "exec_ns", "queue_exec_ns",
    "queue_match_ns", "queue_enqueue_ns", "queue_bookkeeping_ns", "advance_ns", "advance_may_check_ns",
    "advance_core_ns", "advance_future_disallow_ns", "actionable_ns", "may_advance_ns", "n_tokenizer_states",
    "n_queue_entries", "n_advances", "adv_n_reduces_above_floor", "adv_n_floor_crossings", "adv_n_nondet_waves",
    "adv_n_nondet_branches", "adv_clone_ns", "adv_fast_path_ns", "adv_stack_shift_apply_ns", "adv_det_ns",
    "adv_det_floor_cross_ns", "adv_nondet_ns", "adv_vstack_len", "adv_gss_depth", "adv_det_exit_reason",
    "adv_det_exit_state", "adv_n_det_action_lookups", "adv_n_det_goto_lookups", "adv_n_det_popn_ops",
    "adv_n_nondet_reduce_ops", "adv_n_nondet_merges", "adv_n_nondet_isolates", "adv_nondet_det_ns",
    "adv_nondet_det_floor_cross_ns", "adv_summary_ns", "fast_path_total_ns", "fast_path_tokenizer_exec_ns",
    "fast_path_match_scan_ns", "fast_path_end_state_check_ns", "fast_path_prune_ns", "fast_path_advance_ns",
    "fast_path_future_disallow_ns", "fast_path_fuse_ns", "fast_path_state_update_ns", "failed_fast_path_probe_ns",
    "linear_fast_path_total_ns", "linear_fast_path_exec_ns", "linear_fast_path_match_scan_ns",
    "linear_fast_path_end_state_check_ns", "linear_fast_path_advance_ns", "linear_fast_path_action_lookup_ns",
    "linear_fast_path_carried_gate_ns", "linear_fast_path_materialize_ns", "linear_fast_path_apply_action_wall_ns",
    "linear_fast_path_profile_bookkeeping_ns", "linear_fast_path_future_disallow_ns", "linear_fast_path_fuse_ns",
    "linear_fast_path_eligibility_ns", "linear_fast_path_setup_ns", "linear_fast_path_state_update_ns",
    "linear_fast_path_steps"};

// The test compares field indices, not key texts, so it stays right when a key is renamed but must
// be extended by hand when another field is to be left out.
bool omitted_from_per_advance_profile(std::size_t field) {
  return field == P::failed_fast_path_probe_ns || field == P::linear_fast_path_eligibility_ns ||
         field == P::linear_fast_path_setup_ns || field == P::linear_fast_path_state_update_ns;
}

namespace {

// The steady clock never runs backwards, so the unsigned difference of two readings cannot wrap to
// a huge duration.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// One pair of clock readings around a step.
class Stopwatch {
 public:
  Stopwatch() : start_(now_ns()) {}
  // Reading does not stop or restart the watch: each call gives the time since construction, so
  // where the object is declared decides what is measured.
  std::uint64_t elapsed() const { return now_ns() - start_; }

 private:
  std::uint64_t start_;
};

// The span borrows the vector's storage: it is valid only while the vector lives and does not
// change size.
std::span<const std::uint32_t> states_span(const absl::InlinedVector<std::uint32_t, 1>& v) {
  return std::span<const std::uint32_t>(v.data(), v.size());
}

// A stack set beyond the limit stops the commit instead of giving a shortened list, which a reader
// of the record could take for the complete one.
ds::gss::EnumeratedStacks listed_or_stop(const LeveledGss& gss) {
  auto listed = ds::gss::enumerate_stacks(gss, SAME_STACKS_LIMIT);
  if (!listed) internal_stop("stack enumeration exceeded explicit limit");
  return std::move(*listed);
}

}  // namespace

// Counts and durations add up over the advances of a commit, while the four fields set with a
// plain assignment describe the last advance folded. Two advances with 3 and 2 reduces at depths 7
// and 4 leave a reduce count of 5 and a depth of 4.
void fold_advance_trace(CommitProfile& p, const compiler::glr::AdvanceTrace& t) {
  p[P::adv_n_reduces_above_floor] += t.n_reduces_above_floor;
  p[P::adv_n_floor_crossings] += t.n_floor_crossings;
  p[P::adv_n_nondet_waves] += t.n_nondet_waves;
  p[P::adv_n_nondet_branches] += t.n_nondet_branches;
  p[P::adv_clone_ns] += t.clone_ns;
  p[P::adv_fast_path_ns] += t.fast_path_ns;
  p[P::adv_stack_shift_apply_ns] += t.stack_shift_apply_ns;
  p[P::adv_det_ns] += t.det_ns;
  p[P::adv_det_floor_cross_ns] += t.det_floor_cross_ns;
  p[P::adv_nondet_ns] += t.nondet_ns;
  // These four are a size, a depth, an exit reason and an exit state: sums of them would mean
  // nothing, so the newest trace replaces the older one.
  p[P::adv_vstack_len] = t.vstack_len;
  p[P::adv_gss_depth] = t.gss_depth;
  p[P::adv_det_exit_reason] = t.det_exit_reason;
  p[P::adv_det_exit_state] = t.det_exit_state;
  p[P::adv_n_det_action_lookups] += t.n_det_action_lookups;
  p[P::adv_n_det_goto_lookups] += t.n_det_goto_lookups;
  p[P::adv_n_det_popn_ops] += t.n_det_popn_ops;
  p[P::adv_n_nondet_reduce_ops] += t.n_nondet_reduce_ops;
  p[P::adv_n_nondet_merges] += t.n_nondet_merges;
  p[P::adv_n_nondet_isolates] += t.n_nondet_isolates;
  p[P::adv_nondet_det_ns] += t.nondet_det_ns;
  p[P::adv_nondet_det_floor_cross_ns] += t.nondet_det_floor_cross_ns;
}

// Listing the stacks before and after can cost far more than the advance itself. That cost is
// measured here and returned, so that callers book it under adv_summary_ns, apart from the advance
// timers.
std::uint64_t push_advance_trace_record(AdvanceTraceSink& sink, const AdvanceSite& site, const LeveledGss& before,
                                        const LeveledGss& after, std::string_view match_bytes,
                                        const compiler::glr::AdvanceTrace& trace) {
  Stopwatch watch;
  AdvanceTraceRecord r;
  r.terminal_id = site.terminal;
  r.tokenizer_state = site.tokenizer_state;
  r.gss_stacks_before = listed_or_stop(before);
  r.gss_stacks_after = listed_or_stop(after);
  r.gss_before = gss_shape_summary(before);
  r.gss = gss_shape_summary(after);
  r.match_start = site.match_start;
  r.match_end = site.match_end;
  r.token_bound = site.token_bound;
  // The bytes are copied because the record stays in the sink after the view it was cut from may
  // be gone.
  r.match_bytes = std::string(match_bytes);
  r.trace = trace;
  // Read before the push, so the time of growing the sink is not part of the figure.
  r.summary_ns = watch.elapsed();
  sink.push_back(std::move(r));
  // `r` has been moved from by now, so the value is read back from the stored record.
  return sink.back().summary_ns;
}

namespace {

// Declined promises that the stacks are as they were, so a later path can start from them. Failed
// means the commit is rejected and the stacks are empty; Succeeded means they hold the new parse.
enum class FastOutcome : std::uint8_t { Declined, Succeeded, Failed };

// The single-state fast path with its timers: the decisions and results of
// the plain fast path, its steps measured into the fast_path_ fields.
class ProfiledFastPath {
 public:
  // All but the state number and the byte view are kept by reference, so the object must not
  // outlive the call that builds it. `scan` must already be filled for `s` over the same bytes.
  ProfiledFastPath(const Constraint& record, ParserStacks& stacks, std::string_view bytes, std::uint32_t s,
                   const ScanResult& scan, AdvanceTraceSink* sink, CommitProfile& profile, const AdvanceRoute& route)
      : record_(record), stacks_(stacks), bytes_(bytes), s_(s), scan_(scan), sink_(sink), p_(profile), route_(route) {}

  // A declined attempt charges its whole time to the failed probe, added up because the path may
  // be tried again after a partial walk. A settled one ends the commit, so its totals are
  // assigned.
  FastOutcome run() {
    Stopwatch whole;
    const FastOutcome out = decide();
    if (out == FastOutcome::Declined) {
      p_[P::failed_fast_path_probe_ns] += whole.elapsed();
      return out;
    }
    p_[P::fast_path_total_ns] = p_[P::total_ns] = whole.elapsed();
    p_[P::fast_path_tokenizer_exec_ns] = p_[P::exec_ns];
    return out;
  }

 private:
  // Looks for the one terminal that accounts for all the bytes. A match that ends early or is the
  // ignore terminal declines the path at once, even if the stack could not take it; matches the
  // stack cannot advance on are passed over. With matches A, A and B, all to the end, and a stack
  // that takes only A, the answer is A; if it takes B too, there is none.
  std::optional<std::uint32_t> select_terminal(const LeveledGss& gss) {
    Stopwatch watch;
    std::optional<std::uint32_t> candidate;
    bool declined = false;
    for (const ScanMatch& m : scan_.matches) {
      if (m.end != bytes_.size() || is_ignore_terminal(record_, m.terminal)) {
        declined = true;
        break;
      }
      // The comparison comes first so that a repeated terminal neither asks the parser again nor
      // counts as a second candidate.
      if (candidate == m.terminal || !may_advance_on_terminal(record_.table, gss, m.terminal)) continue;
      // Two terminals the stack can take would need two advances and a union of their results,
      // which this path does not do.
      if (candidate) {
        declined = true;
        break;
      }
      candidate = m.terminal;
    }
    p_[P::fast_path_match_scan_ns] = watch.elapsed();
    if (declined) return std::nullopt;
    return candidate;
  }

  void record_advance(std::uint32_t t, const LeveledGss& before, const LeveledGss& after,
                      const compiler::glr::AdvanceTrace& trace) {
    if (!sink_) return;
    // The lexeme runs from 0 to the end because `select_terminal` accepts no match that ends
    // elsewhere.
    const AdvanceSite site{s_, t, 0, bytes_.size(), bytes_.size()};
    p_[P::adv_summary_ns] += push_advance_trace_record(*sink_, site, before, after, bytes_, trace);
  }

  FastOutcome install(std::optional<LeveledGss> gss) {
    Stopwatch watch;
    // The old entry goes before the result is looked at, so an absent or empty result leaves the
    // parse empty, which is how Failed is recognised.
    stacks_.clear();
    if (gss && !ds::gss::gss_is_empty(*gss)) stacks_.emplace(0, std::move(*gss));
    p_[P::fast_path_state_update_ns] += watch.elapsed();
    return stacks_.empty() ? FastOutcome::Failed : FastOutcome::Succeeded;
  }

  // The returns with Declined all come before the first change to `stacks_`; once a terminal is
  // chosen, the path settles the commit one way or the other.
  FastOutcome decide() {
    // A copy, not a reference: `install` and `general_step` clear the map this stack is in and
    // still need it.
    const LeveledGss gss = stacks_.begin()->second;
    const bool ready = gss_ready_for_terminal(gss);
    if (!ready && record_has_epsilon_states(record_)) return FastOutcome::Declined;
    const std::optional<std::uint32_t> candidate = select_terminal(gss);
    if (!candidate) return FastOutcome::Declined;
    const std::uint32_t t = *candidate;
    // With a ready stack there is nothing to prepare, and with no final state there is no open
    // lexeme to keep and no longer match to rule out. The shifted stack is then the complete
    // result, under lexer state 0.
    if (ready && scan_.final_states.empty()) {
      Stopwatch watch;
      // No value means the shortcut does not apply, not that the parse fails; the general step
      // then repeats the question in full.
      std::optional<LeveledGss> r = stack_shift_shortcut(record_, gss, t, route_);
      const std::uint64_t d = watch.elapsed();
      if (r) {
        p_[P::fast_path_advance_ns] = p_[P::advance_core_ns] = p_[P::advance_ns] = d;
        p_[P::n_advances] = 1;
        record_advance(t, gss, *r, start_advance_trace(gss, d, is_plain_shift(gss, t)));
        return install(std::move(r));
      }
    }
    return general_step(gss, ready, t);
  }

  // With several tops, or none, there is no single table cell to look at, so the answer is false.
  // It only labels the trace and does not change the advance.
  bool is_plain_shift(const LeveledGss& gss, std::uint32_t t) const {
    const std::optional<std::uint32_t> q = ds::gss::single_top_value(gss);
    if (!q) return false;
    const compiler::glr::Action* a = compiler::glr::state_action(record_.table, *q, t);
    return a && std::holds_alternative<compiler::glr::Action::Shift>(a->kind);
  }

  // Builds the new parse from two sources: the prepared stack advanced on `t`, stored under state
  // 0, and the prepared stack itself, stored under each lexer state in which a lexeme may still go
  // on.
  FastOutcome general_step(const LeveledGss& gss, bool ready, std::uint32_t t) {
    stacks_.clear();
    Stopwatch prune;
    // Both the advance and the open lexemes below start from `prepared`; taking `gss` for either
    // would bring back what the preparation removed.
    const LeveledGss prepared = ready ? gss : prepare_gss_for_scan(record_, gss, s_, scan_);
    p_[P::fast_path_prune_ns] = p_[P::prune_ns] = prune.elapsed();
    if (ds::gss::gss_is_empty(prepared)) return FastOutcome::Failed;
    Stopwatch advance;
    // The shortcut is tried first and the full advance runs only when it gives no value; an empty
    // stack from the shortcut is already an answer.
    std::optional<LeveledGss> advanced = stack_shift_shortcut(record_, prepared, t, route_);
    if (!advanced) advanced = advance_on_terminal_profiled(record_, prepared, t, route_);
    p_[P::fast_path_advance_ns] = p_[P::advance_core_ns] = advance.elapsed();
    p_[P::n_advances] = 1;
    // With a sink the advance runs a second time to get its trace, outside the timers above. The
    // parse is still built from `advanced`. Without a sink this step folds no trace, so the trace
    // counters do not grow here.
    if (sink_) {
      const compiler::glr::TracedAdvance traced = advance_on_terminal_traced(record_, prepared, t, route_);
      fold_advance_trace(p_, traced.trace);
      record_advance(t, prepared, traced.stacks, traced.trace);
    }
    ParserStacks result;
    Stopwatch disallow;
    // An empty result skips the restriction step and is dropped below; the open lexemes can still
    // keep the parse alive.
    LeveledGss a = ds::gss::gss_is_empty(*advanced)
                       ? *advanced
                       : disallow_future_lexemes(record_, final_states_of(scan_), t, std::move(*advanced));
    p_[P::fast_path_future_disallow_ns] = p_[P::advance_future_disallow_ns] = disallow.elapsed();
    p_[P::advance_ns] = p_[P::fast_path_future_disallow_ns] + p_[P::fast_path_advance_ns];
    // A finished lexeme leaves the lexer at its start, hence state 0.
    if (!ds::gss::gss_is_empty(a)) union_into_stacks_map(result, 0, fused(a));
    Stopwatch end_states;
    std::vector<std::uint32_t> live;
    // The question is put to the stack before the advance on `t`: an open lexeme competes with `t`
    // and has not been taken by the parser yet.
    for (std::uint32_t f : scan_.final_states)
      if (final_state_viable(record_, prepared, f)) live.push_back(f);
    p_[P::fast_path_end_state_check_ns] = end_states.elapsed();
    if (!live.empty()) {
      // Fused once and shared by the live states, since they all stand over the same stack.
      const LeveledGss open = fused(prepared);
      for (std::uint32_t f : live) union_into_stacks_map(result, f, open);
    }
    Stopwatch update;
    for (auto& [f, g] : result) stacks_.emplace(f, std::move(g));
    p_[P::fast_path_state_update_ns] += update.elapsed();
    return stacks_.empty() ? FastOutcome::Failed : FastOutcome::Succeeded;
  }

  // The time goes to both the path's own field and the commit-wide one, so those two must not be
  // added together.
  LeveledGss fused(const LeveledGss& gss) {
    Stopwatch watch;
    LeveledGss out = ds::gss::fuse_gss(gss);
    const std::uint64_t d = watch.elapsed();
    p_[P::fast_path_fuse_ns] += d;
    p_[P::fuse_ns] += d;
    return out;
  }

  const Constraint& record_;
  ParserStacks& stacks_;
  std::string_view bytes_;
  std::uint32_t s_;
  const ScanResult& scan_;
  AdvanceTraceSink* sink_;
  CommitProfile& p_;
  const AdvanceRoute& route_;
};

using PositionStacks = ParserStacks;

// The general path: the scan phase, then the position worklist with every
// (entry, terminal) pair advanced afresh through the traced advance.
class ProfiledWorklist {
 public:
  // There is one slot for each byte position and one more for the end, so that the loop in `run`
  // may include k == bytes.size(). Entries that reach the end go to `result_` through `enqueue`,
  // not to that last slot.
  ProfiledWorklist(const Constraint& record, std::string_view bytes, AdvanceTraceSink* sink, CommitProfile& profile,
                   const AdvanceRoute& route)
      : record_(record), bytes_(bytes), sink_(sink), p_(profile), route_(route), positions_(bytes.size() + 1) {}

  // Scans the entries from position 0 ahead of the worklist, and `scan_at` then takes the results
  // by state. It must not be called for a worklist that starts later, where entries do not begin
  // at byte 0.
  void scan_phase(const ParserStacks& stacks) {
    Stopwatch watch;
    for (const auto& [s, g] : stacks) scans_.emplace(s, scan_bytes(record_, bytes_, s));
    p_[P::scan_ns] = watch.elapsed();
  }

  // From position `start` (0, or where a partial linear route stopped).
  CommitResult run(ParserStacks& stacks, std::size_t start) {
    // Positions are worked off in rising order. An advance over at least one byte lands on a later
    // slot, so by the time a slot is reached, the entries that arrive there have been merged by
    // lexer state and each state is scanned once.
    if (start > bytes_.size()) internal_stop("commit: worklist start beyond the committed bytes");
    Stopwatch queue;
    for (auto& [s, g] : stacks) positions_[start].emplace(s, std::move(g));
    stacks.clear();
    for (std::size_t k = start; k <= bytes_.size(); ++k) {
      // The slot is moved out first because `entry` writes into `positions_` while this loop is
      // still reading the entries.
      PositionStacks entries = std::move(positions_[k]);
      positions_[k].clear();
      for (auto& [s, g] : entries) entry(k, s, std::move(g));
    }
    p_[P::queue_ns] = queue.elapsed();
    p_[P::queue_bookkeeping_ns] = bookkeeping();
    // Moving the results into the parse is booked under fuse_ns, and lies outside queue_ns, which
    // has been read already.
    Stopwatch build;
    for (auto& [s, g] : result_)
      if (!ds::gss::gss_is_empty(g)) stacks.emplace(s, std::move(g));
    p_[P::fuse_ns] += build.elapsed();
    if (stacks.empty()) return std::string(COMMIT_REJECTED);
    return std::nullopt;
  }

 private:
  // The part of queue_ns that none of the listed timers explains. With 100 in the queue and 70 in
  // parts the answer is 30; with 120 in parts it is 0. Parts can exceed the queue because
  // advance_ns may already hold steps of a walk that ran before the worklist. Preparation and
  // trace-summary time are not listed, so they stay in the remainder.
  std::uint64_t bookkeeping() const {
    std::uint64_t parts = 0;
    for (std::size_t f : {P::actionable_ns, P::queue_exec_ns, P::queue_match_ns, P::advance_ns, P::may_advance_ns,
                          P::queue_enqueue_ns}) {
      // The sum stops at the largest value instead of wrapping, since a wrapped sum would look
      // small and give a large false remainder.
      parts = p_[f] > std::numeric_limits<std::uint64_t>::max() - parts ? std::numeric_limits<std::uint64_t>::max()
                                                                          : parts + p_[f];
    }
    return p_[P::queue_ns] > parts ? p_[P::queue_ns] - parts : 0;
  }

  // The ends in the returned scan count from `k`, not from the start of the bytes. For a scan kept
  // by `scan_phase`, the time booked here is only that of taking it, as the scan itself is in
  // scan_ns.
  ScanResult scan_at(std::size_t k, std::uint32_t s) {
    Stopwatch watch;
    ScanResult scan;
    auto it = k == 0 ? scans_.find(s) : scans_.end();
    if (it != scans_.end()) {
      // Moving it out is fine because a state occurs once among the entries at position 0, so
      // nobody asks for this scan again.
      scan = std::move(it->second);
      scans_.erase(it);
    } else {
      scan = scan_bytes(record_, bytes_.substr(k), s);
    }
    const std::uint64_t d = watch.elapsed();
    p_[P::exec_ns] += d;
    p_[P::queue_exec_ns] += d;
    return scan;
  }

  // An entry that reaches the end belongs to the new parse and is not scanned again. Entries
  // meeting at the same place and lexer state are united, so neither replaces the other.
  void enqueue(std::size_t e, std::uint32_t s, const LeveledGss& g) {
    Stopwatch watch;
    union_into_stacks_map(e == bytes_.size() ? result_ : positions_[e], s, g);
    p_[P::queue_enqueue_ns] += watch.elapsed();
  }

  void entry(std::size_t k, std::uint32_t s, LeveledGss g) {
    p_[P::n_queue_entries] += 1;
    const ScanResult scan = scan_at(k, s);
    // Only entries of the incoming parse are prepared, and only at position 0. Stacks met at later
    // positions go on as they are, restrictions included.
    if (k == 0 && !gss_ready_for_terminal(g)) {
      Stopwatch watch;
      g = prepare_gss_for_scan(record_, g, s, scan);
      p_[P::prune_ns] += watch.elapsed();
      if (ds::gss::gss_is_empty(g)) return;
    }
    Stopwatch tops_watch;
    const ds::gss::TopValues tops = ds::gss::gss_top_values(g);
    p_[P::actionable_ns] += tops_watch.elapsed();
    Stopwatch match_watch;
    const ActionableMatches actionable = filter_actionable_matches(record_, tops, scan.matches, seen_);
    p_[P::queue_match_ns] += match_watch.elapsed();
    for (const ActionableMatch& m : actionable) {
      // Match ends are relative to the scan's start: at k = 3, a match with end 2 reaches e = 5.
      const std::size_t e = k + m.end;
      if (e > bytes_.size()) internal_stop("commit: lexeme end beyond the committed bytes");
      // An ignored lexeme uses up its bytes and returns the lexer to state 0, but the parser never
      // sees it, so the stack goes on unchanged.
      if (m.is_ignore) enqueue(e, 0, g);
      else advance_match(k, e, s, m.terminal, g, scan);
    }
    // These lexemes ran to the end of the bytes without having to stop there. They keep the stack
    // from before any advance, because the parser takes a terminal only when its lexeme is
    // complete.
    for (std::uint32_t f : scan.final_states) {
      Stopwatch watch;
      const bool viable = final_state_viable(record_, g, f);
      p_[P::may_advance_ns] += watch.elapsed();
      if (viable) enqueue(bytes_.size(), f, g);
    }
  }

  // Asks first whether the stack can take the terminal, then advances, restricts the result and
  // enqueues it under state 0. Refused matches are not counted in n_advances, and their check time
  // is in advance_may_check_ns but not in advance_ns.
  void advance_match(std::size_t k, std::size_t e, std::uint32_t s, std::uint32_t t, const LeveledGss& g,
                     const ScanResult& scan) {
    Stopwatch check;
    const bool may = may_advance_on_terminal(record_.table, g, t);
    const std::uint64_t c = check.elapsed();
    p_[P::advance_may_check_ns] += c;
    if (!may) return;
    Stopwatch advance;
    compiler::glr::TracedAdvance traced = advance_on_terminal_traced(record_, g, t, route_);
    const std::uint64_t a = advance.elapsed();
    p_[P::advance_core_ns] += a;
    // Folded with or without a sink, as the traced advance is the only one run here.
    fold_advance_trace(p_, traced.trace);
    if (sink_) {
      const AdvanceSite site{s, t, k, e, bytes_.size()};
      p_[P::adv_summary_ns] +=
          push_advance_trace_record(*sink_, site, g, traced.stacks, bytes_.substr(k, e - k), traced.trace);
    }
    Stopwatch disallow;
    LeveledGss r = disallow_future_lexemes(record_, final_states_of(scan), t, std::move(traced.stacks));
    const std::uint64_t d = disallow.elapsed();
    p_[P::advance_future_disallow_ns] += d;
    // The sum of the three steps; the time spent on the record is left out, so a sink does not
    // inflate the advance figures.
    p_[P::advance_ns] += c + a + d;
    p_[P::n_advances] += 1;
    // An empty result is dropped here, so no later slot scans for a stack that cannot go on.
    if (!ds::gss::gss_is_empty(r)) enqueue(e, 0, r);
  }

  const Constraint& record_;
  std::string_view bytes_;
  AdvanceTraceSink* sink_;
  CommitProfile& p_;
  const AdvanceRoute& route_;
  std::map<std::uint32_t, ScanResult> scans_;
  std::vector<PositionStacks> positions_;
  PositionStacks result_;
  platform::FlatHashSet<std::pair<std::uint64_t, std::uint32_t>, PairHashWide> seen_;
};

// The single-state fast path on the one entry (its scan kept in `scan`);
// declined when it leaves the commit to a later path.
FastOutcome single_state_fast_path(const Constraint& record, ParserStacks& stacks, std::string_view bytes,
                                   ScanResult& scan, AdvanceTraceSink* sink, CommitProfile& p,
                                   const AdvanceRoute& route) {
  // Reads the first entry without a check, so the map must not be empty; the caller comes here
  // only with exactly one.
  const std::uint32_t s = stacks.begin()->first;
  Stopwatch watch;
  fast_path_scan_matches(record, bytes, s, scan);
  // A commit that the walk partly served tries the fast path again on the
  // rest: `exec_ns` sums those scans.
  const std::uint64_t d = watch.elapsed();
  // Assigned, not added: after a partial walk it shows the scan of the latest attempt, while
  // exec_ns keeps the sum.
  p[P::initial_exec_ns] = d;
  p[P::exec_ns] += d;
  p[P::fast_path_tokenizer_exec_ns] = p[P::exec_ns];
  return ProfiledFastPath(record, stacks, bytes, s, scan, sink, p, route).run();
}

using compiler::glr::Action;
using ds::gss::VirtualStack;

// Done carries the fused stack after all the bytes. Partial carries the stack after the first
// `consumed` bytes, which is more than 0. The other two carry no usable stack; the walk works on
// its own copy, so after NotApplicable the caller's parse is still the starting point.
struct LinearOutcome {
  enum class Kind : std::uint8_t { Done, Partial, NotApplicable, Rejected } kind;
  LeveledGss gss;
  std::size_t consumed = 0;
};

// The token walk of the plain commit with its timers: the same scan, the
// same open-lexeme gate, the same direct steps on the carried stack and the
// same general advances, so that it settles, hands back and rejects exactly
// where the plain walk does and leaves the same stacks.
class ProfiledTokenWalk {
 public:
  // The DFA and the byte rows are references into the record, which must outlive the walk.
  ProfiledTokenWalk(const Constraint& record, LeveledGss gss, std::string_view bytes, AdvanceTraceSink* sink,
                    CommitProfile& profile, const AdvanceRoute& route)
      : record_(record), dfa_(record.tokenizer->dfa()), rows_(record.tokenizer_fast_transitions), bytes_(bytes),
        sink_(sink), p_(profile), route_(route), gss_(std::move(gss)) {
    // A stack of this form is taken into a form whose top can be changed directly. From then on
    // `carried_` is the current stack and `gss_` is out of date until `materialize` runs.
    if (ds::gss::is_interface_over_segment(gss_)) carried_ = ds::gss::vstack_from_segment_root(gss_);
  }

  // Goes lexeme by lexeme with a single stack. At the top of the loop the stack is the one after
  // the first `pos_` bytes, so a hand-back at any token gives the next path a stack and a position
  // that agree.
  LinearOutcome run(std::uint32_t start) {
    while (pos_ < bytes_.size()) {
      const WalkToken token = scan_token(start);
      if (!token.settled) return hand_back();
      p_[P::linear_fast_path_steps] += 1;
      // A lexeme that may still go on beside the finished one would need a second entry, which the
      // walk cannot hold, so it gives up before taking this token.
      if (token.final_state && !settle_open_lexeme(*token.final_state)) return hand_back();
      if (!is_ignore_terminal(record_, token.terminal)) {
        if (std::optional<LinearOutcome> stop = step(token)) return *stop;
      }
      // Moved only after the token has been taken; a hand-back inside `step` must still report the
      // token's start.
      pos_ = token.end;
      // The incoming lexer state belongs to the first lexeme only; the ones after it begin afresh.
      start = 0;
    }
    materialize();
    Stopwatch fuse;
    LeveledGss fused = ds::gss::fuse_gss(gss_);
    p_[P::linear_fast_path_fuse_ns] += fuse.elapsed();
    // Done ends the commit, so the linear field holds just this one reading when it is added.
    p_[P::fuse_ns] += p_[P::linear_fast_path_fuse_ns];
    return LinearOutcome{LinearOutcome::Kind::Done, std::move(fused), bytes_.size()};
  }

 private:
  bool viable(std::uint32_t terminal) {
    return walk_terminal_viable(record_, carried_ ? &*carried_ : nullptr, gss_, tops_, tops_known_, terminal);
  }

  WalkToken scan_token(std::uint32_t start) {
    Stopwatch watch;
    // The previous token may have changed the stack, so top values found for it no longer count.
    tops_known_ = false;
    WalkToken token = scan_walk_token(dfa_, rows_, record_.tokenizer_accepts, bytes_, pos_, start, [&](std::uint32_t t) { return viable(t); });
    p_[P::linear_fast_path_match_scan_ns] += watch.elapsed();
    return token;
  }

  // True means the lexeme open in `f` is dead and may be dropped; false means it lives and the
  // walk must hand back. A quick look at the top state's row can only prove death; in other cases
  // the stack is materialized and asked exactly.
  bool settle_open_lexeme(std::uint32_t f) {
    if (carried_ && f != 0) {
      Stopwatch gate;
      const auto& future = dfa_.states[f].possible_future;
      const std::optional<std::uint32_t> q = ds::gss::vstack_top(*carried_);
      const bool ignore_possible = record_.ignore_terminal && future.contains(*record_.ignore_terminal);
      // No action in the top state's row on a possible future means no advance on any of them. A
      // hit proves nothing yet, since a reduction may still lead nowhere. State 0 and futures with
      // the ignore terminal go to the exact check, because the rows do not speak for them.
      const bool settled = q && !ignore_possible && !compiler::glr::row_presence(record_.table, *q, future);
      p_[P::linear_fast_path_carried_gate_ns] += gate.elapsed();
      if (settled) return true;
    }
    materialize();
    Stopwatch check;
    const bool lives = final_state_viable(record_, gss_, f);
    p_[P::linear_fast_path_end_state_check_ns] += check.elapsed();
    // The sense turns round here: a viable lexeme is one that is not settled.
    return !lives;
  }

  // Shift and single stack shift on the carried stack; false when the
  // general route must run.
  bool direct_step(std::uint32_t terminal) {
    // Needs `carried_` to hold a stack. A missing top or table cell gives false, not a rejection,
    // so the general route is what decides that the terminal cannot be taken.
    Stopwatch lookup;
    const std::optional<std::uint32_t> q = ds::gss::vstack_top(*carried_);
    const Action* action = q ? compiler::glr::state_action(record_.table, *q, terminal) : nullptr;
    p_[P::linear_fast_path_action_lookup_ns] += lookup.elapsed();
    if (!action) return false;
    Stopwatch apply;
    const bool applied = apply_direct(*action);
    const std::uint64_t d = apply.elapsed();
    p_[P::linear_fast_path_apply_action_wall_ns] += d;
    if (applied) record_direct_step(terminal, d);
    return applied;
  }

  // Handles the actions that have one certain outcome on one stack: a shift, or a single
  // pop-and-push. Reductions and forks return false with the carried stack untouched.
  bool apply_direct(const Action& action) {
    if (const auto* shift = std::get_if<Action::Shift>(&action.kind)) {
      if (!shift->replace) {
        ds::gss::vstack_push_lazy(*carried_, shift->target);
        return true;
      }
      // Replacing needs a top held in the carried part itself; when that part is empty, the
      // general route must do it.
      if (!carried_->pending_top && carried_->run.empty()) return false;
      ds::gss::vstack_replace_top(*carried_, shift->target);
      return true;
    }
    const auto* effects = std::get_if<Action::StackShifts>(&action.kind);
    // More than one shift would split the stack, and the carried form holds only one.
    if (!effects || effects->shifts.size() != 1) return false;
    // Worked on a copy, because the checks below can fail after values have been popped and the
    // general route then needs the old stack. With pop 2 and pushes 7, 9, the two top values go
    // and 9 ends on top.
    VirtualStack copy = *carried_;
    if (ds::gss::vstack_pop_n(copy, effects->shifts.front().pop) != 0) return false;
    for (std::uint32_t v : effects->shifts.front().pushes) ds::gss::vstack_push_lazy(copy, v);
    // An action that pops all the carried values and pushes nothing leaves no top here to read the
    // next action from, so it is refused.
    if (!copy.pending_top && copy.run.empty()) return false;
    *carried_ = std::move(copy);
    return true;
  }

  // A direct step counts as an advance; its trace and record read copies of
  // the carried stack made into stacks, the carried stack itself stays.
  void record_direct_step(std::uint32_t terminal, std::uint64_t elapsed) {
    Stopwatch bookkeeping;
    p_[P::advance_core_ns] += elapsed;
    p_[P::advance_ns] += elapsed;
    p_[P::linear_fast_path_advance_ns] += elapsed;
    p_[P::n_advances] += 1;
    // `before_direct_` must have been set just before the step, as the carried stack has already
    // moved on.
    compiler::glr::AdvanceTrace trace = start_advance_trace(before_direct_, elapsed, true);
    fold_advance_trace(p_, trace);
    if (sink_) {
      const AdvanceSite site{0, terminal, pos_, token_end_, bytes_.size()};
      p_[P::adv_summary_ns] += push_advance_trace_record(*sink_, site, before_direct_,
                                                         ds::gss::vstack_into_gss(*carried_),
                                                         bytes_.substr(pos_, token_end_ - pos_), trace);
    }
    p_[P::linear_fast_path_profile_bookkeeping_ns] += bookkeeping.elapsed();
  }

  // No value means the token was taken and the walk goes on; otherwise the outcome ends the walk.
  // The direct step is tried first, then the shortcut on the materialized stack, then the full
  // advance.
  std::optional<LinearOutcome> step(const WalkToken& token) {
    const std::uint32_t t = token.terminal;
    token_end_ = token.end;
    // When the lexeme could go on and match the same terminal again, the result has to pass
    // through `disallow_future_lexemes`. The direct step leaves that out, so such a token takes
    // the general route.
    const bool adds_side_map = token.final_state && dfa_.states[*token.final_state].possible_future.contains(t);
    if (carried_ && !advance_uses_template(record_, t, route_) && !adds_side_map) {
      // Taken on each try, sink or not, because the trace of a direct step is built from it.
      before_direct_ = ds::gss::vstack_into_gss(*carried_);
      if (direct_step(t)) return std::nullopt;
    }
    materialize();
    Stopwatch watch;
    compiler::glr::TracedAdvance traced;
    bool empty_shortcut = false;
    if (std::optional<LeveledGss> direct = stack_shift_shortcut(record_, gss_, t, route_)) {
      // Looked at before the stack is moved away, because an empty shortcut and an empty full
      // advance end the walk differently below.
      empty_shortcut = ds::gss::gss_is_empty(*direct);
      traced.stacks = std::move(*direct);
      traced.trace = start_advance_trace(gss_, watch.elapsed(), false);
    } else {
      traced = advance_on_terminal_traced(record_, gss_, t, route_);
    }
    const std::uint64_t a = watch.elapsed();
    p_[P::advance_core_ns] += a;
    p_[P::linear_fast_path_advance_ns] += a;
    p_[P::linear_fast_path_apply_action_wall_ns] += a;
    p_[P::n_advances] += 1;
    fold_advance_trace(p_, traced.trace);
    if (sink_) {
      const AdvanceSite site{0, t, pos_, token.end, bytes_.size()};
      p_[P::adv_summary_ns] += push_advance_trace_record(*sink_, site, gss_, traced.stacks,
                                                         bytes_.substr(pos_, token.end - pos_), traced.trace);
    }
    // An empty shortcut rejects the commit, while an empty full advance only hands back, so that
    // another path decides.
    if (empty_shortcut) return LinearOutcome{LinearOutcome::Kind::Rejected, {}, 0};
    // `gss_` has not been overwritten yet and `pos_` is still the token's start, so the hand-back
    // gives the state before this token.
    if (ds::gss::gss_is_empty(traced.stacks)) {
      p_[P::advance_ns] += a;
      return hand_back();
    }
    absl::InlinedVector<std::uint32_t, 1> finals;
    // The walk's token has at most one state the scan ended in, so this list has one element or
    // none.
    if (token.final_state) finals.push_back(*token.final_state);
    Stopwatch disallow;
    gss_ = disallow_future_lexemes(record_, states_span(finals), t, std::move(traced.stacks));
    const std::uint64_t d = disallow.elapsed();
    p_[P::advance_future_disallow_ns] += d;
    p_[P::linear_fast_path_future_disallow_ns] += d;
    p_[P::linear_fast_path_advance_ns] += d;
    p_[P::advance_ns] += a + d;
    // The stack from before the token is gone by now, so there is nothing to hand back and the
    // commit is rejected.
    if (ds::gss::gss_is_empty(gss_)) return LinearOutcome{LinearOutcome::Kind::Rejected, {}, 0};
    return std::nullopt;
  }

  // Does nothing when `carried_` is empty. Nothing builds a carried stack again, so after the
  // first call the remaining tokens of this walk take the general route.
  void materialize() {
    if (!carried_) return;
    Stopwatch watch;
    gss_ = ds::gss::vstack_into_gss(std::move(*carried_));
    carried_.reset();
    p_[P::linear_fast_path_materialize_ns] += watch.elapsed();
  }

  LinearOutcome hand_back() {
    materialize();
    // With nothing consumed, the caller still has the same stack and start state, and these are
    // what the next path uses. If lexemes of 3 and 4 bytes were taken and the third fails, the
    // answer is Partial with 7 consumed.
    if (pos_ == 0) return LinearOutcome{LinearOutcome::Kind::NotApplicable, {}, 0};
    return LinearOutcome{LinearOutcome::Kind::Partial, std::move(gss_), pos_};
  }

  const Constraint& record_;
  const automata::lexer::DFA& dfa_;
  const std::vector<LexerByteRow>& rows_;
  std::string_view bytes_;
  AdvanceTraceSink* sink_;
  CommitProfile& p_;
  const AdvanceRoute& route_;
  // The current stack only while `carried_` is empty.
  LeveledGss gss_;
  std::optional<VirtualStack> carried_;
  // Top values of the current stack, shared by the viability questions of one token; they count
  // only while `tops_known_` is true.
  ds::gss::TopValues tops_;
  bool tops_known_ = false;
  std::size_t pos_ = 0;
  // Set by `step` before a direct step, whose record needs the end of a token that `pos_` has not
  // passed yet.
  std::size_t token_end_ = 0;
  LeveledGss before_direct_;
};

// The walk as the plain commit runs it: declined without a dense lexer or
// with epsilon states, the stack prepared for the whole scan when it is not
// ready.
LinearOutcome profiled_token_walk(const Constraint& record, LeveledGss gss, std::uint32_t s, std::string_view bytes,
                                  AdvanceTraceSink* sink, CommitProfile& p, const AdvanceRoute& route) {
  if (bytes.empty() || record_has_epsilon_states(record) || record.tokenizer_fast_transitions.empty())
    return LinearOutcome{LinearOutcome::Kind::NotApplicable, {}, 0};
  if (!gss_ready_for_terminal(gss)) {
    Stopwatch setup;
    // Prepared against one scan of all the bytes from `s`, not token by token, so the walk itself
    // never has to prepare.
    gss = prepare_gss_for_scan(record, gss, s, scan_bytes(record, bytes, s));
    const std::uint64_t d = setup.elapsed();
    p[P::linear_fast_path_setup_ns] += d;
    p[P::prune_ns] += d;
    if (ds::gss::gss_is_empty(gss)) return LinearOutcome{LinearOutcome::Kind::Rejected, {}, 0};
  }
  return ProfiledTokenWalk(record, std::move(gss), bytes, sink, p, route).run(s);
}

// Records made on the rest of the bytes after a partial walk, placed in the
// whole bytes of the commit.
void place_records(AdvanceTraceSink* sink, std::size_t from, std::size_t offset, std::size_t bound) {
  // `from` keeps records placed earlier from being shifted twice. With 5 of 12 bytes already
  // consumed, a record at 0 to 3 becomes 5 to 8 with bound 12.
  if (!sink || offset == 0) return;
  for (std::size_t i = from; i < sink->size(); ++i) {
    (*sink)[i].match_start += offset;
    (*sink)[i].match_end += offset;
    (*sink)[i].token_bound = bound;
  }
}

void install_linear_result(ParserStacks& stacks, LeveledGss gss, CommitProfile& p) {
  Stopwatch watch;
  stacks.clear();
  // The walk stops between lexemes, so its stack belongs under lexer state 0.
  stacks.emplace(0, std::move(gss));
  p[P::linear_fast_path_state_update_ns] += watch.elapsed();
}

// The single-entry paths in the plain commit's order (the single-state
// fast path, then the walk, again after a walk that consumed a prefix and
// left a ready stack): none when they leave the commit to the worklist,
// which then starts at `*worklist_from` of the remaining `bytes`.
std::optional<CommitResult> single_entry_paths_profiled(const Constraint& record, ParserStacks& stacks,
                                                        std::string_view& bytes, AdvanceTraceSink* sink,
                                                        CommitProfile& p, const AdvanceRoute& route,
                                                        std::size_t& worklist_from) {
  // `bytes` shrinks from round to round; the original size is kept to work out how far each
  // round's records must be shifted.
  const std::size_t whole_size = bytes.size();
  for (;;) {
    if (bytes.empty()) return std::make_optional(CommitResult{});
    // Several lexer states need the worklist; no entry at all goes there too and is rejected for
    // want of a result.
    if (stacks.size() != 1) return std::nullopt;
    const std::size_t round_records = sink ? sink->size() : 0;
    const std::size_t offset = whole_size - bytes.size();
    const std::uint32_t s = stacks.begin()->first;
    // The walk consumes its stack, so it gets this copy and the entry in `stacks` stays for the
    // worklist should the walk not apply.
    const LeveledGss gss = stacks.begin()->second;
    ScanResult scan;
    const FastOutcome fast = single_state_fast_path(record, stacks, bytes, scan, sink, p, route);
    place_records(sink, round_records, offset, whole_size);
    switch (fast) {
      case FastOutcome::Succeeded: return std::make_optional(CommitResult{});
      case FastOutcome::Failed: return std::make_optional(CommitResult{std::string(COMMIT_REJECTED)});
      case FastOutcome::Declined: break;
    }
    Stopwatch whole;
    const std::size_t records_before = sink ? sink->size() : 0;
    LinearOutcome walk = profiled_token_walk(record, gss, s, bytes, sink, p, route);
    place_records(sink, records_before, offset, whole_size);
    switch (walk.kind) {
      case LinearOutcome::Kind::NotApplicable:
        p[P::failed_fast_path_probe_ns] += whole.elapsed();
        // The worklist takes the same bytes from the start again, so records of the abandoned walk
        // would appear twice.
        if (sink) sink->resize(records_before);
        return std::nullopt;
      case LinearOutcome::Kind::Rejected:
        p[P::linear_fast_path_total_ns] += whole.elapsed();
        stacks.clear();
        return std::make_optional(CommitResult{std::string(COMMIT_REJECTED)});
      case LinearOutcome::Kind::Done:
        install_linear_result(stacks, std::move(walk.gss), p);
        p[P::linear_fast_path_total_ns] += whole.elapsed();
        return std::make_optional(CommitResult{});
      case LinearOutcome::Kind::Partial: {
        if (walk.consumed > bytes.size()) internal_stop("commit: walk consumed beyond the committed bytes");
        const bool ready = gss_ready_for_terminal(walk.gss);
        install_linear_result(stacks, std::move(walk.gss), p);
        p[P::linear_fast_path_total_ns] += whole.elapsed();
        // A restricted stack reaches the worklist unprepared, as the general
        // road carries it past the position where the walk stopped.
        if (!ready) {
          // `bytes` is left whole and only the starting position moves. That position is above 0,
          // which is what keeps the worklist's `entry` from preparing the stack; cutting the
          // prefix off would make it position 0.
          worklist_from = walk.consumed;
          return std::nullopt;
        }
        // A partial walk has consumed at least one byte, so each round works on fewer bytes and
        // the loop ends.
        bytes.remove_prefix(walk.consumed);
        continue;
      }
    }
  }
}

}  // namespace

// Empty bytes succeed and leave the parse as it is. Otherwise the stacks are replaced by the new
// parse, or left empty on rejection. This function writes total_ns only on success.
CommitResult commit_bytes_core_profiled(const Constraint& record, ParserStacks& stacks, std::string_view bytes,
                                        AdvanceTraceSink* sink, bool fast_paths, CommitProfile& p,
                                        const AdvanceRoute& route) {
  Stopwatch whole;
  p = CommitProfile{};
  // Counted before dead entries are dropped, so it shows the size of the incoming parse.
  p[P::n_tokenizer_states] = stacks.size();
  if (bytes.empty()) {
    p[P::total_ns] = whole.elapsed();
    return std::nullopt;
  }
  if (!record.tokenizer) internal_stop("commit: the constraint record has no tokenizer");
  const std::size_t whole_size = bytes.size();
  std::size_t worklist_from = 0;
  if (fast_paths) {
    // Dropping entries that cannot survive the first byte may leave just one, which opens the
    // single-entry paths to a parse that began with several.
    drop_entries_dead_at_first_byte(record, stacks, bytes);
    if (std::optional<CommitResult> settled =
            single_entry_paths_profiled(record, stacks, bytes, sink, p, route, worklist_from)) {
      if (commit_ok(*settled)) p[P::total_ns] = whole.elapsed();
      return *settled;
    }
  }
  const std::size_t worklist_records = sink ? sink->size() : 0;
  ProfiledWorklist worklist(record, bytes, sink, p, route);
  // After a partial walk the entry starts further on, and `scan_at` scans it there.
  if (worklist_from == 0) worklist.scan_phase(stacks);
  CommitResult r = worklist.run(stacks, worklist_from);
  // Worklist positions count from the remaining bytes: with 5 of 12 bytes cut off, a record at 2
  // to 4 moves to 7 to 9.
  place_records(sink, worklist_records, whole_size - bytes.size(), whole_size);
  if (commit_ok(r)) p[P::total_ns] = whole.elapsed();
  return r;
}

CommitResult commit_bytes_core_profiled(const Constraint& record, ParserStacks& stacks, std::string_view bytes,
                                        AdvanceTraceSink* sink, bool fast_paths, CommitProfile& profile) {
  // Uses the process-wide advance route where the caller names none.
  return commit_bytes_core_profiled(record, stacks, bytes, sink, fast_paths, profile, process_advance_route());
}

namespace {

// Figures of the special-token advances, held apart until the caller adds them to its profile.
// `stacks` has no value when no terminal of the token could be taken.
struct SpecialAdvanceProfile {
  std::vector<compiler::glr::AdvanceTrace> traces;
  std::optional<LeveledGss> stacks;
  std::uint64_t prepare_ns = 0;
  std::uint64_t check_ns = 0;
  std::uint64_t advance_ns = 0;
  std::uint64_t record_ns = 0;
};

// Advances the entry in lexer state 0 on the terminals listed for the token. Each starts from the
// same stack, so their order does not matter, and the results are united.
SpecialAdvanceProfile advance_special_token_terminal_profiled(const Constraint& record, const ParserStacks& stacks,
                                                              std::uint32_t token_id, AdvanceTraceSink* sink,
                                                              const AdvanceRoute& route) {
  SpecialAdvanceProfile out;
  auto it = stacks.find(0);
  // Entries in other states are inside a lexeme, where a special token cannot begin.
  if (it == stacks.end()) return out;
  for (const SpecialTokenTerminal& s : record.special_token_terminals) {
    if (s.token_id != token_id) continue;
    Stopwatch prepare;
    LeveledGss prepared = prepare_gss_for_terminal(it->second, 0, s.terminal_id, std::nullopt);
    out.prepare_ns += prepare.elapsed();
    if (ds::gss::gss_is_empty(prepared)) continue;
    Stopwatch check;
    const bool may = may_advance_on_terminal(record.table, prepared, s.terminal_id);
    out.check_ns += check.elapsed();
    if (!may) continue;
    Stopwatch advance;
    compiler::glr::TracedAdvance traced = advance_on_terminal_traced(record, prepared, s.terminal_id, route);
    out.advance_ns += advance.elapsed();
    // The time of a fruitless advance is already counted, but it leaves no trace and no record,
    // and so does not show in n_advances.
    if (ds::gss::gss_is_empty(traced.stacks)) continue;
    out.traces.push_back(traced.trace);
    if (sink)
      out.record_ns +=
          push_advance_trace_record(*sink, AdvanceSite{0, s.terminal_id, 0, 0, 0}, prepared, traced.stacks, {}, traced.trace);
    out.stacks = out.stacks ? ds::gss::gss_union(*out.stacks, traced.stacks) : traced.stacks;
  }
  return out;
}

}  // namespace

// An unknown token returns its message with the stacks unchanged and a zeroed profile. Otherwise
// the verdict is read from the stacks at the end: empty means rejected.
CommitResult commit_token_core_profiled(const Constraint& record, ParserStacks& stacks, std::uint32_t token_id,
                                        AdvanceTraceSink* sink, bool fast_paths, CommitProfile& p,
                                        const AdvanceRoute& route) {
  p = CommitProfile{};
  const std::optional<std::string_view> bytes = lookup_token_bytes(record, token_id);
  const bool special = is_special_token(record, token_id);
  if (!bytes && !special) return unknown_token_message(token_id);
  Stopwatch whole;
  SpecialAdvanceProfile special_result;
  // Must come before the stacks are cleared below, since it advances from the old parse.
  if (special) special_result = advance_special_token_terminal_profiled(record, stacks, token_id, sink, route);
  // As in the plain commit, a special token is its terminal alone.
  if (bytes && !special) {
    const std::size_t records_before = sink ? sink->size() : 0;
    if (!commit_ok(commit_bytes_core_profiled(record, stacks, *bytes, sink, fast_paths, p, route))) {
      stacks.clear();
      // A rejected byte token shows none of its partial figures or records: only total_ns, set
      // below, is left in the profile.
      p = CommitProfile{};
      if (sink) sink->resize(records_before);
    }
  } else {
    // The old entries must not survive beside the special token's result, which is merged in
    // below.
    stacks.clear();
  }
  p[P::prune_ns] += special_result.prepare_ns;
  p[P::advance_may_check_ns] += special_result.check_ns;
  // The same check time goes into two fields on purpose, as one is the part inside the advance and
  // the other the commit-wide figure.
  p[P::may_advance_ns] += special_result.check_ns;
  p[P::advance_ns] += special_result.advance_ns;
  p[P::advance_core_ns] += special_result.advance_ns;
  p[P::adv_summary_ns] += special_result.record_ns;
  p[P::n_advances] += special_result.traces.size();
  for (const compiler::glr::AdvanceTrace& t : special_result.traces) fold_advance_trace(p, t);
  merge_special_token_stacks(stacks, special_result.stacks);
  p[P::total_ns] = whole.elapsed();
  if (stacks.empty()) return std::string(COMMIT_REJECTED);
  return std::nullopt;
}

TimedCommit state_commit_token_timed_ns(RuntimeState& state, std::uint32_t token_id) {
  const Constraint& record = *state.constraint;
  // Asked before the commit, because the mask belongs to the stacks the commit is about to change.
  const std::optional<bool> in_mask = token_in_mask_if_checked(state, token_id);
  Stopwatch watch;
  CommitResult r = commit_token_core(record, state.stacks, state, token_id);
  // Read at once, so the counter and the comparison with the mask are not in the reported time.
  const std::uint64_t elapsed = watch.elapsed();
  state.commit_counter += 1;
  check_commit_against_mask(record, token_id, in_mask, commit_ok(r));
  return TimedCommit{std::move(r), elapsed};
}

namespace {

CommitResult profiled_state_commit(RuntimeState& state, std::uint32_t token_id, AdvanceTraceSink* sink,
                                   bool fast_paths, CommitProfile& profile) {
  const Constraint& record = *state.constraint;
  // Returns before anything changes: the counter, the stacks and the caller's profile stay as they
  // were.
  if (!token_known(record, token_id)) return unknown_token_message(token_id);
  const std::optional<bool> in_mask = token_in_mask_if_checked(state, token_id);
  CommitResult r = commit_token_core_profiled(record, state.stacks, token_id, sink, fast_paths, profile,
                                              process_advance_route());
  // A failed commit leaves the stacks empty, so what was cached for the old ones must go.
  if (!commit_ok(r)) clear_step_caches(state);
  // Failed commits of known tokens count as well.
  state.commit_counter += 1;
  check_commit_against_mask(record, token_id, in_mask, commit_ok(r));
  return r;
}

}  // namespace

ProfiledCommit state_commit_token_profiled(RuntimeState& state, std::uint32_t token_id) {
  ProfiledCommit out;
  out.error = profiled_state_commit(state, token_id, nullptr, true, out.profile);
  return out;
}

PerAdvanceCommit state_commit_token_per_advance(RuntimeState& state, std::uint32_t token_id) {
  PerAdvanceCommit out;
  // Off unless the setting turns them on, so that by default byte tokens go through the worklist
  // and each of its advances gets a record. It is read anew on each call, so a change takes effect
  // with the next commit.
  const bool fast_paths =
      switch_setting_on(platform::read_setting_fresh("QUARVEL_PROFILE_ALLOW_FAST_PATHS"));
  out.error = profiled_state_commit(state, token_id, &out.advances, fast_paths, out.profile);
  if (!commit_ok(out.error)) {
    // After a failure the caller gets no advances and no final stacks, only the error and the
    // profile.
    out.advances.clear();
    return out;
  }
  out.final_stacks = list_parser_stacks(state.stacks);
  return out;
}

}  // namespace quarvel::runtime::commit
