// The memoised annotation rewrite: every annotation of a GSS mapped through a
// function A -> optional A, without touching a stack value.
//
// Stacks whose annotation maps to none disappear; roots where nothing changed
// are returned shared; lower nodes are never entered. The annotation map is
// memoised for one rewrite (`AnnotationMemo`, by identity or content), so an
// annotation met under many rests costs one evaluation. Two rests of one
// entry that arrive at the same new level are united.
//
// Instances: the side-map rewrites of commit (`map_gss_memo_fast_path`,
// `map_gss_memo_advance`, `map_gss_memo_terminal`) and the narrowing of the
// weighted GSS by a transition weight (weighted_gss.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "ds/gss/leveled_gss.hpp"

namespace quarvel::ds::gss {

// Room for the distinct side maps of a parse that lives in several lexings.
template <typename A>
using AnnotationMemo = absl::InlinedVector<std::pair<A, std::optional<A>>, 16>;

template <typename A, typename F>
std::optional<A> map_annotation_memo(const A& a, AnnotationMemo<A>& memo, F& f) {
  for (const auto& [in, out] : memo)
    if (annotation_same(in, a) || annotation_equal(in, a)) return out;
  std::optional<A> out = f(a);
  memo.emplace_back(a, out);
  return out;
}

// None when no stack survives; the root itself when nothing changed.
template <typename A, typename F>
std::optional<LeveledGssOf<A>> map_gss_memo(const LeveledGssOf<A>& root, AnnotationMemo<A>& memo, F& f) {
  if (root->is_interface()) {
    const InterfaceData<A>& i = root->interface();
    std::optional<A> a = map_annotation_memo<A>(i.annotation, memo, f);
    if (!a) return std::nullopt;
    if (annotation_same(*a, i.annotation) || annotation_equal(*a, i.annotation)) return root;
    return new_gss_root(i.lower, std::move(*a));
  }
  const BranchData<A>& b = root->branch();
  std::optional<A> end;
  bool unchanged = true;
  if (b.end) {
    end = map_annotation_memo<A>(*b.end, memo, f);
    unchanged = end && (annotation_same(*end, *b.end) || annotation_equal(*end, *b.end));
  }
  RootChildren<A> children;
  b.children.for_each([&](std::uint32_t top, const RootLevelList<A>& levels) {
    RootLevelList<A> out;
    levels.for_each([&](std::uint32_t, const LeveledGssOf<A>& rest) {
      std::optional<LeveledGssOf<A>> r = map_gss_memo<A>(rest, memo, f);
      if (!r) {
        unchanged = false;
        return;
      }
      if (!r->same(rest)) unchanged = false;
      std::uint32_t level = rest_depth(*r);
      if (const LeveledGssOf<A>* clash = out.find(level)) *r = gss_union<A>(*clash, *r);
      out.insert(level, std::move(*r));
    });
    if (out.size() != levels.size()) unchanged = false;
    if (!out.empty()) children.insert(top, std::move(out));
  });
  if (children.empty() && !end) return std::nullopt;
  if (unchanged && children.size() == b.children.size()) return root;
  return canonicalize_root<A>(new_node_from_children<A>(std::move(children), std::move(end)));
}

// The whole rewrite as the callers use it: none becomes the empty GSS.
template <typename A, typename F>
LeveledGssOf<A> rewrite_annotations(const LeveledGssOf<A>& root, F&& f) {
  AnnotationMemo<A> memo;
  auto r = map_gss_memo<A>(root, memo, f);
  return r ? std::move(*r) : empty_gss<A>();
}

// The side-map functions of commit's rewrites (S: the set M lists under k).
// After a match of v from k continuing at L: none when S contains v, else
// {l: S for l in L} (empty when M has no k).
std::optional<TerminalsDisallowed> side_map_after_match(const TerminalsDisallowed& m, std::uint32_t k, std::uint32_t v,
                                                        std::span<const std::uint32_t> next_states);
// After a scan of terminals T: none when T is non-empty and within S.
std::optional<TerminalsDisallowed> side_map_after_scan(const TerminalsDisallowed& m, std::uint32_t k,
                                                       std::span<const std::uint32_t> terminals,
                                                       std::span<const std::uint32_t> next_states);
// Before terminal v from k: none when S contains v, else {x: S} or empty.
std::optional<TerminalsDisallowed> side_map_for_terminal(const TerminalsDisallowed& m, std::uint32_t k, std::uint32_t v,
                                                         std::optional<std::uint32_t> next_state);

LeveledGss map_gss_memo_fast_path(const LeveledGss& gss, std::uint32_t k, std::uint32_t v,
                                  std::span<const std::uint32_t> next_states);
LeveledGss map_gss_memo_advance(const LeveledGss& gss, std::uint32_t k, std::span<const std::uint32_t> terminals,
                                std::span<const std::uint32_t> next_states);
LeveledGss map_gss_memo_terminal(const LeveledGss& gss, std::uint32_t k, std::uint32_t v,
                                 std::optional<std::uint32_t> next_state);

// The stacks of a parser GSS whose side map equals `side_map`, unannotated.
UnannotatedGss gss_for_side_map(const LeveledGss& gss, const TerminalsDisallowed& side_map);
// The same stacks, each carrying `replacement` instead of its side map.
LeveledGss gss_for_side_map_replaced(const LeveledGss& gss, const TerminalsDisallowed& side_map,
                                     const TerminalsDisallowed& replacement);

}  // namespace quarvel::ds::gss
