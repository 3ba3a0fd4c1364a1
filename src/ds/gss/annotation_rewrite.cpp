/*
 * Rewrites the side maps attached to the stacks of a GSS after a terminal has matched or a scan
 * has advanced, and extracts the stacks that carry one given side map. The three rewrites apply a
 * per-map function to the annotations; it either yields none or moves the terminal set stored
 * under the old state to the next states. Extraction instead rebuilds the graph recursively,
 * memoizing by node so that shared parts are processed once.
 */
#include "ds/gss/annotation_rewrite.hpp"

#include <algorithm>

#include "ds/gss/recent_side_maps.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::ds::gss {

namespace {

using Td = TerminalsDisallowed;

// Binary search, so the terminal set must be in ascending order.
bool contains(const TerminalSet& set, std::uint32_t v) { return std::binary_search(set.begin(), set.end(), v); }

// {l: S for l in L}, S what m lists under k.
Td carried_over(const Td& m, std::uint32_t k, const TerminalSet* s, std::span<const std::uint32_t> next_states) {
  // The cache key is (m, k, next_states) and leaves out `s`. This holds because callers pass
  // exactly `m.find(k)`; a set from elsewhere could be answered with a stale map. A null `s`
  // yields an empty map.
  thread_local RecentSideMaps recent;
  return recent.get(m, k, next_states, [&] {
    SideMapEntries entries;
    if (s)
      for (std::uint32_t l : next_states) entries.insert(l, *s);
    return Td::from_entries(std::move(entries));
  });
}

}  // namespace

// With m = {3: {5, 7}}, k = 3 and next states 4 and 9, v = 5 gives none, while v = 6 gives {4: {5,
// 7}, 9: {5, 7}}. Entries of m under other keys are not carried over.
std::optional<Td> side_map_after_match(const Td& m, std::uint32_t k, std::uint32_t v,
                                       std::span<const std::uint32_t> next_states) {
  const TerminalSet* s = m.find(k);
  if (s && contains(*s, v)) return std::nullopt;
  return carried_over(m, k, s, next_states);
}

std::optional<Td> side_map_after_scan(const Td& m, std::uint32_t k, std::span<const std::uint32_t> terminals,
                                      std::span<const std::uint32_t> next_states) {
  const TerminalSet* s = m.find(k);
  // `all_of` is true for an empty range, so without the emptiness test a scan that found no
  // terminals would yield none instead of a carried-over map.
  if (s && !terminals.empty() &&
      std::all_of(terminals.begin(), terminals.end(), [&](std::uint32_t t) { return contains(*s, t); })) {
    return std::nullopt;
  }
  return carried_over(m, k, s, next_states);
}

// With at most one next state the map is built directly, without the recent-map cache. No next
// state gives an empty map, which differs from none.
std::optional<Td> side_map_for_terminal(const Td& m, std::uint32_t k, std::uint32_t v,
                                        std::optional<std::uint32_t> next_state) {
  const TerminalSet* s = m.find(k);
  if (s && contains(*s, v)) return std::nullopt;
  SideMapEntries entries;
  if (s && next_state) entries.insert(*next_state, *s);
  return Td::from_entries(std::move(entries));
}

LeveledGss map_gss_memo_fast_path(const LeveledGss& gss, std::uint32_t k, std::uint32_t v,
                                  std::span<const std::uint32_t> next_states) {
  return rewrite_annotations<Td>(gss, [&](const Td& m) { return side_map_after_match(m, k, v, next_states); });
}

LeveledGss map_gss_memo_advance(const LeveledGss& gss, std::uint32_t k, std::span<const std::uint32_t> terminals,
                                std::span<const std::uint32_t> next_states) {
  return rewrite_annotations<Td>(gss, [&](const Td& m) { return side_map_after_scan(m, k, terminals, next_states); });
}

LeveledGss map_gss_memo_terminal(const LeveledGss& gss, std::uint32_t k, std::uint32_t v,
                                 std::optional<std::uint32_t> next_state) {
  return rewrite_annotations<Td>(gss, [&](const Td& m) { return side_map_for_terminal(m, k, v, next_state); });
}

namespace {

// The stacks whose side map equals `side_map`, each carrying `out` instead.
template <typename B>
std::optional<LeveledGssOf<B>> for_side_map(const LeveledGss& gss, const Td& side_map, const B& out_annotation,
                                            platform::FlatHashMap<const void*, std::optional<LeveledGssOf<B>>>& memo) {
  // An interface node has a single annotation for all its stacks, so it is kept or dropped whole,
  // with its lower part reused as it is.
  if (gss->is_interface()) {
    if (!side_map_eq(gss->interface().annotation, side_map)) return std::nullopt;
    return new_gss_root(gss->interface().lower, out_annotation);
  }
  // Stored results include none, so a shared node without matching stacks is not walked again. The
  // memo is valid for one pair of side map and output annotation, hence a new one per top-level
  // call.
  if (auto it = memo.find(gss.get()); it != memo.end()) return it->second;
  const auto& b = gss->branch();
  std::optional<B> end;
  if (b.end && side_map_eq(*b.end, side_map)) end = out_annotation;
  RootChildren<B> children;
  b.children.for_each([&](std::uint32_t top, const RootLevelList<Td>& levels) {
    RootLevelList<B> out;
    levels.for_each([&](std::uint32_t, const LeveledGss& rest) {
      auto r = for_side_map<B>(rest, side_map, out_annotation, memo);
      if (!r) return;
      // The level comes from the rebuilt rest, not from the old key, because dropping stacks can
      // change the depth. If two rests then land on the same level they are merged; a plain insert
      // would lose one of them.
      std::uint32_t level = rest_depth(*r);
      if (const LeveledGssOf<B>* clash = out.find(level)) *r = gss_union<B>(*clash, *r);
      out.insert(level, std::move(*r));
    });
    if (!out.empty()) children.insert(top, std::move(out));
  });
  std::optional<LeveledGssOf<B>> result;
  // A node with neither surviving children nor a matching end has no stacks left and is reported
  // as none, so its parent omits it.
  if (!children.empty() || end) result = canonicalize_root<B>(new_node_from_children<B>(std::move(children), end));
  memo.emplace(gss.get(), result);
  return result;
}

}  // namespace

// None from the recursion becomes an empty GSS, so callers get a usable value even when no stack
// matches.
UnannotatedGss gss_for_side_map(const LeveledGss& gss, const Td& side_map) {
  platform::FlatHashMap<const void*, std::optional<UnannotatedGss>> memo;
  auto r = for_side_map<NoAnnotation>(gss, side_map, NoAnnotation{}, memo);
  return r ? std::move(*r) : empty_gss<NoAnnotation>();
}

LeveledGss gss_for_side_map_replaced(const LeveledGss& gss, const Td& side_map, const Td& replacement) {
  platform::FlatHashMap<const void*, std::optional<LeveledGss>> memo;
  auto r = for_side_map<Td>(gss, side_map, replacement, memo);
  return r ? std::move(*r) : empty_gss<Td>();
}

}  // namespace quarvel::ds::gss
