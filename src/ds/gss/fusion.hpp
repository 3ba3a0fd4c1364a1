// Fusion of a parser GSS after the advances of one commit: under each top
// value of a Branch root the rests of every level are united into one rest,
// so the stacks a commit leaves behind sit under one (level, rest) pair per
// top and identity-keyed memos downstream meet one graph for them.
//
// `fuse_gss` returns its input handle when there is nothing to fuse (a
// Segment on top, or no entry with more than one level). Only the top level
// is rebuilt; rests are taken as they are. `side_map_project` keeps the
// stacks whose side map equals a target, without annotations.
//
// Callers: the single-state commit paths and the token walk.
#pragma once

#include <optional>
#include <vector>

#include "platform/flat_hash.hpp"

#include "ds/gss/leveled_gss.hpp"

namespace quarvel::ds::gss {

using FuseMemo = platform::FlatHashMap<const void*, LeveledGss>;

LeveledGss fuse_gss(const LeveledGss& gss);
// With `deep` clear the stack itself; else the top level collapsed (memoised
// by root identity: Interface roots in the first table, Branch roots in the
// second).
LeveledGss collapse_gss_levels(const LeveledGss& gss, bool deep, FuseMemo& interfaces, FuseMemo& branches);
// The left fold of unions over `parts` starting from `acc` (an empty side
// yields the other).
LeveledGss union_gss_list(std::vector<LeveledGss> parts, LeveledGss acc);

using SideMapEqualMemo = std::vector<std::pair<TerminalsDisallowed, bool>>;
std::optional<UnannotatedGss> side_map_project(const LeveledGss& gss, SideMapEqualMemo& memo,
                                               const TerminalsDisallowed& target);

}  // namespace quarvel::ds::gss
