/*
 * Applies moves of the form "where the top is s, push v" to a parser GSS, and splits a popped GSS
 * by the tops it exposes. Under an Interface root the level lists of the lower node are regrouped
 * directly and the result keeps the one side map. Under a Branch root each move is done as a
 * separate GSS and the results are united pairwise. The goto entry point picks the route,
 * depending on whether a move replaces its source and whether the GSS is held by this caller
 * alone.
 */
#include "ds/gss/gss_merge.hpp"

#include <optional>

namespace quarvel::ds::gss {

namespace {

using Td = TerminalsDisallowed;

// The level list of top s in the lower node read as children (a Segment is
// one entry: its last value over the node below it).
std::optional<NodeLevelList> root_view_levels(const GssNode& lower, std::uint32_t s) {
  if (lower->is_segment()) {
    if (segment_top_value(lower) != s) return std::nullopt;
    GssNode below = segment_rest_arc(lower);
    // The depth is read before `below` is moved, since the order in which call arguments are
    // evaluated is not fixed.
    std::uint32_t level = below->depth;
    return NodeLevelList::of(level, std::move(below));
  }
  const NodeLevelList* levels = lower->general().children.find(s);
  if (!levels) return std::nullopt;
  return *levels;
}

// Groups the sources of each pushed value; `take(s)` yields the level list
// of source s (a copy, or moved out of an exclusively held node).
template <typename Take>
LeveledGss grouped_push(const TopPairs& pairs, const Td& side_map, Take&& take) {
  // Pairs (1, 9), (2, 9), (3, 8) give the groups 9: {1, 2} and 8: {3}, so each pushed value gets
  // one node over all its sources. A source that is not on top adds no group.
  absl::InlinedVector<std::pair<std::uint32_t, NodeChildren>, 4> groups;
  for (const auto& pair : pairs) {
    const std::uint32_t s = pair.first, v = pair.second;
    std::optional<NodeLevelList> levels = take(s);
    if (!levels) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == v; });
    if (it == groups.end()) {
      groups.emplace_back(v, NodeChildren());
      it = groups.end() - 1;
    }
    children_merge_entry(it->second, s, *levels);
  }
  if (groups.empty()) return empty_gss<Td>();
  NodeChildren out;
  for (auto& [v, sources] : groups) {
    GssNode n = build_canonical_node(std::move(sources), false);
    std::uint32_t level = n->depth;
    out.insert(v, NodeLevelList::of(level, std::move(n)));
  }
  return new_gss_root(build_canonical_node(std::move(out), false), side_map);
}

}  // namespace

// Unites neighbours in rounds, 5 parts to 3 to 2 to 1, so a part goes through few unions instead
// of one long fold. An odd last part moves on to the next round unchanged.
LeveledGss tree_union(std::vector<LeveledGss> parts) {
  if (parts.empty()) return empty_gss<Td>();
  while (parts.size() > 1) {
    std::vector<LeveledGss> next;
    next.reserve((parts.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
      LeveledGss acc = std::move(parts[i]);
      union_into<Td>(acc, std::move(parts[i + 1]));
      next.push_back(std::move(acc));
    }
    if (parts.size() % 2 == 1) next.push_back(std::move(parts.back()));
    parts = std::move(next);
  }
  return std::move(parts.front());
}

LeveledGss push_by_top(const LeveledGss& gss, const TopTransitions& transitions) {
  if (transitions.empty()) return empty_gss<Td>();
  if (!gss->is_interface()) {
    std::vector<LeveledGss> parts;
    for (const auto& t : transitions) {
      LeveledGss h = gss_rest_under_top<Td>(gss, t.source);
      // With source 5 and pushed 8, a stack ending in 5 ends in 5, 8; with `replace` the 5 is
      // popped first and it ends in 8.
      if (t.replace) h = gss_pop<Td>(h, 1);
      parts.push_back(gss_push<Td>(h, t.pushed));
    }
    return tree_union(std::move(parts));
  }
  const auto& root = gss->interface();
  NodeChildren out;
  for (const auto& t : transitions) {
    std::optional<NodeLevelList> levels = root_view_levels(root.lower, t.source);
    if (!levels) continue;
    if (!t.replace) {
      // The source is kept, so its entry is wrapped in a node of its own and the pushed value goes
      // over that node.
      NodeChildren one;
      one.insert(t.source, std::move(*levels));
      GssNode n = build_canonical_node(std::move(one), false);
      std::uint32_t level = n->depth;
      children_add_rest(out, t.pushed, level, std::move(n));
      continue;
    }
    // The source is replaced, so its rests go straight under the pushed value, each at its own
    // level; rests from several sources can meet there.
    levels->for_each([&](std::uint32_t d, const GssNode& g) { children_add_rest(out, t.pushed, d, g); });
  }
  if (out.empty()) return empty_gss<Td>();
  return new_gss_root(build_canonical_node(std::move(out), false), root.annotation);
}

LeveledGss push_by_top_grouped(const LeveledGss& gss, const TopPairs& pairs) {
  if (pairs.empty()) return empty_gss<Td>();
  // With one pair whose source is the linear top, the whole GSS is pushed on and no entry needs
  // picking out.
  if (pairs.size() == 1 && linear_top_value<Td>(gss) == pairs.front().first) {
    return gss_push<Td>(gss, pairs.front().second);
  }
  if (!gss->is_interface()) {
    std::vector<LeveledGss> parts;
    for (const auto& [s, v] : pairs) parts.push_back(gss_push<Td>(gss_rest_under_top<Td>(gss, s), v));
    return tree_union(std::move(parts));
  }
  const auto& root = gss->interface();
  return grouped_push(pairs, root.annotation, [&](std::uint32_t s) { return root_view_levels(root.lower, s); });
}

LeveledGss goto_by_top(LeveledGss gss, const TopTransitions& transitions) {
  // Pairs have no room for the `replace` flag, so a single replacing transition sends the whole
  // list through `push_by_top`.
  for (const auto& t : transitions)
    if (t.replace) return push_by_top(gss, transitions);
  TopPairs pairs;
  for (const auto& t : transitions) pairs.emplace_back(t.source, t.pushed);
  if (pairs.empty()) return empty_gss<Td>();
  if (pairs.size() == 1 && linear_top_value<Td>(gss) == pairs.front().first) {
    return gss_push<Td>(gss, pairs.front().second);
  }
  // Both the root and its lower node must be unshared, because their contents are moved out and
  // another holder would see them emptied.
  if (gss.unique() && gss->is_interface() && gss->interface().lower.unique()) {
    // Sole holder: move the source entries out instead of copying them.
    InterfaceData<Td> root = std::move(gss->interface_mut());
    gss.reset();
    NodeParts parts = node_into_parts(std::move(root.lower));
    return grouped_push(pairs, root.annotation, [&](std::uint32_t s) { return parts.children.erase(s); });
  }
  return push_by_top_grouped(gss, pairs);
}

// Gives one (top, GSS) pair for each top exposed after popping `n` values, and no pairs when
// nothing is left.
TopSplit pop_and_split_by_top(const LeveledGss& gss, std::int64_t n) {
  TopSplit out;
  LeveledGss p = gss_pop<Td>(gss, n);
  if (gss_is_empty(p)) return out;
  if (auto x = single_top_value<Td>(p)) {
    // An exposed empty stack has no state to take a goto from.
    out.emplace_back(*x, linear_top_value<Td>(p) ? p : gss_rest_under_top<Td>(p, *x));
    return out;
  }
  for (std::uint32_t x : gss_top_values<Td>(p)) out.emplace_back(x, gss_rest_under_top<Td>(p, x));
  return out;
}

}  // namespace quarvel::ds::gss
