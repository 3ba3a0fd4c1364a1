/*
 * Unites the rests of different levels under each top value of a Branch root, and projects a GSS
 * onto the stacks with one given side map. Fusing first tests whether an entry has several levels,
 * then collapses the root with memos local to that call. The projection recurses through Branch
 * roots down to Interface roots and shares one table of side map comparisons.
 */
#include "ds/gss/fusion.hpp"

namespace quarvel::ds::gss {

namespace {

using Td = TerminalsDisallowed;

// `for_each` gives false once the callback stops it, so the negation means a list with two or more
// levels was found. No children gives false.
bool some_entry_has_levels(const NodeChildren& children) {
  return !children.for_each([](std::uint32_t, const NodeLevelList& levels) { return levels.size() <= 1; });
}

bool some_entry_has_levels(const RootChildren<Td>& children) {
  return !children.for_each([](std::uint32_t, const RootLevelList<Td>& levels) { return levels.size() <= 1; });
}

}  // namespace

LeveledGss union_gss_list(std::vector<LeveledGss> parts, LeveledGss acc) {
  for (LeveledGss& part : parts) union_into<Td>(acc, std::move(part));
  return acc;
}

// The recursive calls clear `deep` and get their rests back as they are, so one level is rebuilt.
// The memo keys are plain addresses that keep nothing alive: a root must outlive the use of its
// memo entry.
LeveledGss collapse_gss_levels(const LeveledGss& gss, bool deep, FuseMemo& interfaces, FuseMemo& branches) {
  if (!deep) return gss;
  FuseMemo& memo = gss->is_interface() ? interfaces : branches;
  if (auto it = memo.find(gss.get()); it != memo.end()) return it->second;
  LeveledGss result = gss;
  if (gss->is_interface()) {
    const InterfaceData<Td>& i = gss->interface();
    // The node itself is kept: its levels are rests of one annotation.
    if (!i.lower->is_segment() && some_entry_has_levels(i.lower->general().children))
      result = new_gss_root(i.lower, i.annotation);
  } else {
    const BranchData<Td>& b = gss->branch();
    RootChildren<Td> children;
    b.children.for_each([&](std::uint32_t top, const RootLevelList<Td>& levels) {
      std::vector<LeveledGss> rests;
      levels.for_each([&](std::uint32_t, const LeveledGss& rest) {
        rests.push_back(collapse_gss_levels(rest, false, interfaces, branches));
      });
      LeveledGss united = union_gss_list(std::move(rests), empty_gss<Td>());
      if (gss_is_empty(united)) return;
      // A top with levels {1: a, 2: b} ends with one pair, the union of a and b under that union's
      // own depth.
      std::uint32_t level = rest_depth<Td>(united);
      children.insert(top, RootLevelList<Td>::of(level, std::move(united)));
    });
    result = canonicalize_root<Td>(new_node_from_children<Td>(std::move(children), b.end));
  }
  memo.emplace(gss.get(), result);
  return result;
}

LeveledGss fuse_gss(const LeveledGss& gss) {
  if (gss->is_interface()) {
    const GssNode& lower = gss->interface().lower;
    if (lower->is_segment() || !some_entry_has_levels(lower->general().children)) return gss;
  } else if (!some_entry_has_levels(gss->branch().children)) {
    return gss;
  }
  FuseMemo interfaces, branches;
  return collapse_gss_levels(gss, true, interfaces, branches);
}

namespace {

// The memo does not record the target, so one memo may serve one target only. Lookup is by
// `annotation_same` alone; the content comparison runs on a miss.
bool side_map_matches(const Td& side_map, SideMapEqualMemo& memo, const Td& target) {
  for (const auto& [known, equal] : memo)
    if (annotation_same(known, side_map)) return equal;
  const bool equal = annotation_same(side_map, target) || annotation_equal(side_map, target);
  memo.emplace_back(side_map, equal);
  return equal;
}

}  // namespace

std::optional<UnannotatedGss> side_map_project(const LeveledGss& gss, SideMapEqualMemo& memo, const Td& target) {
  if (gss->is_interface()) {
    const InterfaceData<Td>& i = gss->interface();
    if (!side_map_matches(i.annotation, memo, target)) return std::nullopt;
    return canonicalize_root<NoAnnotation>(new_gss_root(i.lower, NoAnnotation{}));
  }
  const BranchData<Td>& b = gss->branch();
  const bool matched = b.end && side_map_matches(*b.end, memo, target);
  RootChildren<NoAnnotation> children;
  b.children.for_each([&](std::uint32_t top, const RootLevelList<Td>& levels) {
    RootLevelList<NoAnnotation> kept;
    levels.for_each([&](std::uint32_t, const LeveledGss& rest) {
      std::optional<UnannotatedGss> projected = side_map_project(rest, memo, target);
      if (!projected) return;
      std::uint32_t level = rest_depth<NoAnnotation>(*projected);
      // Dropping stacks can lower a rest's depth: one from level 3 may arrive at 2, where another
      // already sits. `insert` would replace that one, so the two are united first.
      if (const UnannotatedGss* clash = kept.find(level)) *projected = gss_union<NoAnnotation>(*clash, *projected);
      kept.insert(level, std::move(*projected));
    });
    if (!kept.empty()) children.insert(top, std::move(kept));
  });
  // A matched end is a stack in its own right, so the root survives even without children.
  if (children.empty() && !matched) return std::nullopt;
  std::optional<NoAnnotation> end;
  if (matched) end = NoAnnotation{};
  return canonicalize_root<NoAnnotation>(new_node_from_children<NoAnnotation>(std::move(children), std::move(end)));
}

}  // namespace quarvel::ds::gss
