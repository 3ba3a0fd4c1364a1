/*
 * Counts or lists the parser stacks of a RuntimeState for inspection, entry by entry, without
 * changing it.
 */
#include "runtime/commit/stack_introspection.hpp"

#include <algorithm>

#include "ds/gss/gss_ops.hpp"
#include "platform/errors.hpp"

namespace quarvel::runtime::commit {

std::uint64_t state_parser_root_count(const RuntimeState& state) {
  std::uint64_t total = 0;
  for (const auto& [s, g] : state.stacks) {
    ds::gss::TopValues tops = ds::gss::gss_top_values(g);
    std::sort(tops.begin(), tops.end());
    // Values are distinct only within one entry; the same top under two states counts twice.
    total += static_cast<std::uint64_t>(std::unique(tops.begin(), tops.end()) - tops.begin());
  }
  return total;
}

std::uint64_t state_parser_path_count(const RuntimeState& state, std::uint64_t limit) {
  if (limit == 0) return 0;
  std::uint64_t total = 0;
  for (const auto& [s, g] : state.stacks) {
    ds::gss::CountMemo roots;
    ds::gss::CountMemo nodes;
    const std::uint64_t n = ds::gss::count_node_paths(g, limit, roots, nodes);
    // Saturates without overflow, as total is below limit here: with limit 10 and total 7, n = 5
    // reaches the remaining 3 and gives 10.
    total = n >= limit - total ? limit : total + n;
    if (total == limit) break;
  }
  return total;
}

DebugParserStacks state_debug_parser_stacks(const RuntimeState& state) {
  DebugParserStacks out;
  for (const auto& [s, g] : state.stacks) {
    auto listed = ds::gss::enumerate_stacks(g, 4096);
    // Stops rather than return a truncated list.
    if (!listed) internal_stop("stack enumeration exceeded explicit limit");
    out.emplace_back(s, std::move(*listed));
  }
  return out;
}

}  // namespace quarvel::runtime::commit
