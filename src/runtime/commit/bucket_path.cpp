#include "runtime/commit/bucket_path.hpp"

#include <array>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "platform/errors.hpp"
#include "runtime/commit/open_lexeme.hpp"
#include "runtime/commit/scan.hpp"
#include "runtime/commit/stack_shift.hpp"

namespace quarvel::runtime::commit {

namespace {

using Bucket = StackEntries;

// The advance of one actionable terminal, with the stack-shift shortcut
// first; empty when the stacks cannot take it.
LeveledGss advance_match(const Constraint& record, const LeveledGss& gss, std::uint32_t t, const ScanResult& scan,
                         const AdvanceRoute& route) {
  std::optional<LeveledGss> advanced = stack_shift_shortcut(record, gss, t, route);
  if (!advanced) {
    if (!may_advance_on_terminal(record.table, gss, t)) return ds::gss::empty_gss<ds::gss::TerminalsDisallowed>();
    advanced = advance_on_terminal(record, gss, t, route);
  }
  if (ds::gss::gss_is_empty(*advanced)) return std::move(*advanced);
  const std::span<const std::uint32_t> finals(scan.final_states.data(), scan.final_states.size());
  return disallow_future_lexemes(record, finals, t, std::move(*advanced));
}

// Empties the positions' entries on every way out, an internal stop
// included, so that no stack outlives the commit in them. Popped rather than
// cleared, as an inlined vector's clear gives its heap buffer back.
struct EmptiedBuckets {
  std::array<Bucket, BUCKET_PATH_POSITIONS>& buckets;
  ~EmptiedBuckets() {
    for (Bucket& b : buckets)
      while (!b.empty()) b.pop_back();
  }
};

}  // namespace

PathResult bucket_path(const Constraint& record, ParserStacks& stacks, std::string_view bytes, RuntimeState& state,
                       const AdvanceRoute& route) {
  const std::size_t n = bytes.size();
  if (n > BUCKET_PATH_MAX_BYTES || stacks.size() > BUCKET_PATH_MAX_ENTRIES) return PathResult::Declined;
  // The state's own positions: a commit builds and drops no vectors, and a
  // position that holds more than the inlined few keeps its room.
  std::array<Bucket, BUCKET_PATH_POSITIONS>& buckets = state.bucket_entries;
  const EmptiedBuckets emptied{buckets};
  for (const auto& [s, g] : stacks) buckets[0].emplace_back(s, g);
  BorrowedEntries borrowed_next(state.entry_scratch);
  Bucket& next = borrowed_next.get();
  ScanResult& scan = state.scan_scratch;
  for (std::size_t k = 0; k <= n; ++k) {
    // Read in place: every lexeme ends past k, so no entry lands in it.
    Bucket& entries = buckets[k];
    for (const auto& [s, g0] : entries) {
      fast_path_scan_matches(record, bytes.substr(k), s, scan, &state.epsilon_scan);
      LeveledGss g = g0;
      if (k == 0 && !gss_ready_for_terminal(g)) {
        g = prepare_gss_for_scan(record, g, s, scan);
        if (ds::gss::gss_is_empty(g)) continue;
      }
      const ActionableMatches actionable =
          filter_actionable_matches(record, ds::gss::gss_top_values(g), scan.matches, state.pair_scratch);
      absl::InlinedVector<std::pair<std::size_t, LeveledGss>, 8> produced;
      for (const ActionableMatch& m : actionable) {
        const std::size_t e = k + m.end;
        if (e > n) internal_stop("commit: lexeme end beyond the committed bytes");
        if (e == k) internal_stop("commit: lexeme of no bytes");
        LeveledGss r = m.is_ignore ? g : advance_match(record, g, m.terminal, scan, route);
        if (ds::gss::gss_is_empty(r)) continue;
        if (!m.is_ignore) {
          bool seen = false;
          for (const auto& [pe, pg] : produced) seen = seen || (pe == e && ds::gss::gss_eq(pg, r));
          if (seen) continue;
          produced.emplace_back(e, r);
        }
        unite_into_entries(e == n ? next : buckets[e], 0, std::move(r));
      }
      const bool live = !ds::gss::gss_is_empty(g);
      for_each_viable_open_lexeme(record, g, final_states_of(scan), &state.open_lexemes, [&](std::uint32_t f) {
        if (live) unite_live_into_entries(next, f, g);
      });
    }
    // Let go of as soon as read, as a moved-out position was.
    while (!entries.empty()) entries.pop_back();
  }
  if (next.empty()) return PathResult::Failed;
  replace_stacks(stacks, next);
  return PathResult::Succeeded;
}

}  // namespace quarvel::runtime::commit
