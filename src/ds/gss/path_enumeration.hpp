// Walks over the stacks of a GSS one by one, each bounded by a caller's limit.
//
// Every walk visits depth first: the stack that ends at a node comes before
// the stacks through its children; child entries come in container order and
// pairs in level-list order. The path buffer holds the values passed so far,
// top first. Exceeding a limit is reported as false (or a capped count),
// never as an error.
//
// Users: the mask dispatcher's single-path route, `enumerate_stacks` (the
// advance cross-checks, debug output), the parser path count, the dynamic
// mask's seeds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include "ds/gss/leveled_gss.hpp"

namespace quarvel::ds::gss {

using PathBuffer = absl::InlinedVector<std::uint32_t, 64>;
using SinglePathBuffer = absl::InlinedVector<std::uint32_t, 16>;

template <typename A>
struct EnumeratedStackOf {
  std::vector<std::uint32_t> values;  // bottom first
  A annotation;
};
template <typename A>
using EnumeratedStacksOf = std::vector<EnumeratedStackOf<A>>;
using EnumeratedStack = EnumeratedStackOf<TerminalsDisallowed>;
using EnumeratedStacks = EnumeratedStacksOf<TerminalsDisallowed>;

struct StackPathRecord {
  TerminalsDisallowed side_map;
  absl::InlinedVector<std::uint32_t, 16> values;  // top first
  std::uint32_t tokenizer_state = 0;
};
struct StackPathOutput {
  absl::InlinedVector<StackPathRecord, 16> records;
  std::uint32_t tokenizer_state = 0;
};

using CountMemo = platform::FlatHashMap<std::uintptr_t, std::uint64_t>;

namespace detail {

inline bool saturating_add(std::uint64_t& total, std::uint64_t add, std::uint64_t limit) {
  std::uint64_t sum = total + add;
  if (sum < total || sum >= limit) {
    total = limit;
    return false;
  }
  total = sum;
  return true;
}

// Generic depth-first walk; `emit(buffer, annotation)` returns false to stop.
// A chain of Segments is read in one loop, not one call per Segment.
template <typename A, typename Emit>
bool node_paths_walk(const GssNode& node, PathBuffer& buffer, const A& annotation, Emit& emit) {
  const std::size_t mark = buffer.size();
  const NodeBody* n = node.get();
  for (; n->is_segment(); n = n->segment().rest.get()) {
    auto values = n->segment().values.view();
    for (auto it = values.rbegin(); it != values.rend(); ++it) buffer.push_back(*it);
  }
  const GeneralData& g = n->general();
  const bool ok = (!g.end || emit(buffer, annotation)) &&
                  g.children.for_each_pair([&](std::uint32_t top, std::uint32_t, const GssNode& rest) {
                    buffer.push_back(top);
                    bool more = node_paths_walk<A>(rest, buffer, annotation, emit);
                    buffer.pop_back();
                    return more;
                  });
  buffer.resize(mark);
  return ok;
}

template <typename A, typename Emit>
bool root_paths_walk(const LeveledGssOf<A>& root, PathBuffer& buffer, Emit& emit) {
  if (root->is_interface()) {
    const InterfaceData<A>& i = root->interface();
    return node_paths_walk<A>(i.lower, buffer, i.annotation, emit);
  }
  const BranchData<A>& b = root->branch();
  if (b.end && !emit(buffer, *b.end)) return false;
  return b.children.for_each_pair([&](std::uint32_t top, std::uint32_t, const LeveledGssOf<A>& rest) {
    buffer.push_back(top);
    bool ok = root_paths_walk<A>(rest, buffer, emit);
    buffer.pop_back();
    return ok;
  });
}

}  // namespace detail

// Number of stacks below a node, capped at the limit; memoised by node.
std::uint64_t count_gss_node_paths(const GssNode& node, std::uint64_t limit, CountMemo& node_memo);

template <typename A>
std::uint64_t count_node_paths(const LeveledGssOf<A>& root, std::uint64_t limit, CountMemo& root_memo,
                               CountMemo& node_memo) {
  auto key = reinterpret_cast<std::uintptr_t>(root.get());
  if (auto it = root_memo.find(key); it != root_memo.end()) return it->second;
  std::uint64_t total = 0;
  if (root->is_interface()) {
    const GssNode& lower = root->interface().lower;
    if (lower->is_segment()) {
      total = std::min(count_gss_node_paths(lower->segment().rest, limit, node_memo), limit);
    } else {
      const GeneralData& g = lower->general();
      total = g.end ? 1 : 0;
      g.children.for_each_pair([&](std::uint32_t, std::uint32_t, const GssNode& rest) {
        return detail::saturating_add(total, count_gss_node_paths(rest, limit, node_memo), limit);
      });
    }
  } else {
    const BranchData<A>& b = root->branch();
    total = b.end ? 1 : 0;
    b.children.for_each_pair([&](std::uint32_t, std::uint32_t, const LeveledGssOf<A>& rest) {
      return detail::saturating_add(total, count_node_paths<A>(rest, limit, root_memo, node_memo), limit);
    });
  }
  root_memo[key] = total;
  return total;
}

// Every stack counted with its depth (the values on it, plus `depth`),
// without a memo: each stack is visited. `counter` runs across calls; a
// stack met once it has reached `limit` makes the walk stop with false.
// `paths` and `total_depth` (saturating) add up the stacks counted.
namespace detail {
template <typename A>
auto depth_counter(std::uint64_t depth, std::uint64_t limit, std::uint64_t& counter, std::uint64_t& paths,
                   std::uint64_t& total_depth) {
  return [=, &counter, &paths, &total_depth](const PathBuffer& path, const A&) {
    if (counter >= limit) return false;
    ++counter;
    ++paths;
    std::uint64_t d = depth + path.size();
    if (d < depth || __builtin_add_overflow(total_depth, d, &total_depth)) total_depth = UINT64_MAX;
    return true;
  };
}
}  // namespace detail

inline bool count_paths_and_depth_below(const GssNode& node, std::uint64_t depth, std::uint64_t limit,
                                        std::uint64_t& counter, std::uint64_t& paths, std::uint64_t& total_depth) {
  PathBuffer buffer;
  auto count = detail::depth_counter<NoAnnotation>(depth, limit, counter, paths, total_depth);
  return detail::node_paths_walk<NoAnnotation>(node, buffer, NoAnnotation{}, count);
}
template <typename A>
bool count_paths_and_depth(const LeveledGssOf<A>& root, std::uint64_t depth, std::uint64_t limit,
                           std::uint64_t& counter, std::uint64_t& paths, std::uint64_t& total_depth) {
  PathBuffer buffer;
  auto count = detail::depth_counter<A>(depth, limit, counter, paths, total_depth);
  return detail::root_paths_walk<A>(root, buffer, count);
}

// The annotation of the one stack of the root (values top first in the
// buffer), or none when the root is not exactly one stack.
// `Buffer`: a SinglePathBuffer, or a PathBuffer where deeper stacks are met,
// or one that takes a Segment's values (bottom first) at once
// (`push_segment`), which a deep stack's Segments make most of the walk.
template <typename Buffer>
bool node_single_path(const GssNode& node, Buffer& buffer) {
  const NodeBody* n = node.get();
  for (;;) {
    if (n->is_segment()) {
      auto values = n->segment().values.view();
      if constexpr (requires { buffer.push_segment(values); }) buffer.push_segment(values);
      else
        for (auto it = values.rbegin(); it != values.rend(); ++it) buffer.push_back(*it);
      n = n->segment().rest.get();
      continue;
    }
    const GeneralData& g = n->general();
    if (g.end) return g.children.empty();
    if (g.children.size() != 1) return false;
    auto [top, levels] = g.children.first();
    if (levels->size() != 1) return false;
    buffer.push_back(top);
    n = levels->first().second->get();
  }
}
template <typename A, typename Buffer>
std::optional<A> collect_single_path(const LeveledGssOf<A>& root, Buffer& buffer) {
  const RootBody<A>* r = root.get();
  for (;;) {
    if (r->is_interface()) {
      if (!node_single_path(r->interface().lower, buffer)) return std::nullopt;
      return r->interface().annotation;
    }
    const BranchData<A>& b = r->branch();
    if (b.end || b.children.size() != 1) return std::nullopt;
    auto [top, levels] = b.children.first();
    if (levels->size() != 1) return std::nullopt;
    buffer.push_back(top);
    r = levels->first().second->get();
  }
}

bool collect_paths_bounded(const LeveledGss& root, PathBuffer& buffer, std::uint64_t budget, std::uint64_t& counter,
                           StackPathOutput& output);

template <typename A>
bool enumerate_paths_dfs(const LeveledGssOf<A>& root, PathBuffer& buffer, std::uint64_t limit, std::uint64_t& counter,
                         EnumeratedStacksOf<A>& output) {
  auto emit = [&](const PathBuffer& path, const A& annotation) {
    if (counter >= limit) return false;
    ++counter;
    output.push_back(EnumeratedStackOf<A>{std::vector<std::uint32_t>(path.rbegin(), path.rend()), annotation});
    return true;
  };
  return detail::root_paths_walk<A>(root, buffer, emit);
}

// Every stack (bottom first, with its annotation), or none when the GSS
// holds more than `limit` stacks.
template <typename A>
std::optional<EnumeratedStacksOf<A>> enumerate_stacks(const LeveledGssOf<A>& root, std::uint64_t limit) {
  PathBuffer buffer;
  std::uint64_t counter = 0;
  EnumeratedStacksOf<A> out;
  if (!enumerate_paths_dfs<A>(root, buffer, limit, counter, out)) return std::nullopt;
  return out;
}

}  // namespace quarvel::ds::gss
