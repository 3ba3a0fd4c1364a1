#include "runtime/commit/end_match_path.hpp"

#include <optional>

#include "runtime/commit/scan.hpp"
#include "runtime/commit/stack_shift.hpp"

namespace quarvel::runtime::commit {

namespace {

// The one terminal (if any) that the stack's tops may take among matches
// that all end at the last byte; declined (outer none) otherwise.
std::optional<std::optional<std::uint32_t>> end_candidate(const Constraint& record, const ds::gss::TopValues& tops,
                                                          const ScanResult& scan, std::size_t n) {
  std::optional<std::uint32_t> candidate;
  for (const ScanMatch& m : scan.matches) {
    if (m.end != n || is_ignore_terminal(record, m.terminal)) return std::nullopt;
    if (candidate == m.terminal || !tops_row_presence(tops, record, m.terminal)) continue;
    if (candidate) return std::nullopt;
    candidate = m.terminal;
  }
  return candidate;
}

}  // namespace

PathResult end_match_path(const Constraint& record, ParserStacks& stacks, std::string_view bytes, RuntimeState& state,
                          const AdvanceRoute& route) {
  ParserStacks result;
  ScanResult scan;
  scan.matches.swap(state.match_scratch);
  scan.final_states.swap(state.scratch_tsids);
  auto give_back = [&](PathResult r) {
    scan.matches.swap(state.match_scratch);
    scan.final_states.swap(state.scratch_tsids);
    return r;
  };
  for (const auto& [s, gss] : stacks) {
    fast_path_scan_matches(record, bytes, s, scan);
    const std::optional<std::optional<std::uint32_t>> candidate =
        end_candidate(record, ds::gss::gss_top_values(gss), scan, bytes.size());
    if (!candidate) return give_back(PathResult::Declined);
    const LeveledGss prepared = gss_ready_for_terminal(gss) ? gss : prepare_gss_for_scan(record, gss, s, scan);
    if (ds::gss::gss_is_empty(prepared)) continue;
    if (const std::optional<std::uint32_t> t = *candidate) {
      std::optional<LeveledGss> advanced = stack_shift_shortcut(record, prepared, *t, route);
      if (!advanced) {
        if (!may_advance_on_terminal(record.table, prepared, *t)) return give_back(PathResult::Declined);
        advanced = advance_on_terminal(record, prepared, *t, route);
      }
      if (!ds::gss::gss_is_empty(*advanced)) {
        const std::span<const std::uint32_t> finals(scan.final_states.data(), scan.final_states.size());
        union_into_stacks_map(result, 0, disallow_future_lexemes(record, finals, *t, std::move(*advanced)));
      }
    }
    for (std::uint32_t f : scan.final_states)
      if (final_state_viable(record, prepared, f)) union_into_stacks_map(result, f, prepared);
  }
  if (result.empty()) return give_back(PathResult::Failed);
  stacks = std::move(result);
  return give_back(PathResult::Succeeded);
}

}  // namespace quarvel::runtime::commit
