// The form in which dynamic mask generation keeps stack graphs: the
// parser's stacks without their side maps.
//
// A mask walk reads a seed's side map once, when it seeds (the exclusion
// entry); from there on only the stacks matter. Dropped side maps let
// stacks that differed in them alone share roots, so graphs that an advance
// gives again meet the identity-keyed memos of the walk. A Branch root of
// this form keeps whether a stack ends there (its `end`), and canonical
// roots lift into one Interface wherever every rest is one.
//
// The conversions go through a context that holds one copy of each
// distinct side map met (`intern_side_map`) and the one empty side map that
// every stack takes on the way back (`shared_empty_side_map`), so that the
// parser-form graphs a walk advances share their side map by identity.
// Neither conversion changes a stack; lower nodes are shared, never copied.
//
// Users: the mask walk (seeds, child advances, parser tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ds/gss/leveled_gss.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::runtime {

using DynamicGss = ds::gss::UnannotatedGss;

struct SideMapContentHash {
  std::size_t operator()(const ds::gss::TerminalsDisallowed& m) const;
};
struct SideMapContentEq {
  bool operator()(const ds::gss::TerminalsDisallowed& a, const ds::gss::TerminalsDisallowed& b) const {
    return ds::gss::side_map_eq(a, b);
  }
};

struct GssConversionContext {
  // Equal side maps are one entry.
  platform::FlatHashSet<ds::gss::TerminalsDisallowed, SideMapContentHash, SideMapContentEq> side_maps;
  std::optional<ds::gss::TerminalsDisallowed> empty_side_map;
  // Branch roots already converted within one conversion, by identity:
  // shared rests are converted once. Empty between conversions.
  platform::FlatHashMap<std::uintptr_t, DynamicGss> to_dynamic;
  platform::FlatHashMap<std::uintptr_t, ds::gss::LeveledGss> from_dynamic;
};

// The interned side map equal to `m` (inserted when new).
ds::gss::TerminalsDisallowed intern_side_map(GssConversionContext& context, const ds::gss::TerminalsDisallowed& m);
// The context's empty side map, created on the first request.
const ds::gss::TerminalsDisallowed& shared_empty_side_map(GssConversionContext& context);

// The same stacks without side maps; every side map met is interned.
DynamicGss gss_to_dynamic_form(const ds::gss::LeveledGss& g, GssConversionContext& context);
// The same stacks, each carrying the context's empty side map.
ds::gss::LeveledGss gss_from_dynamic_form(const DynamicGss& g, GssConversionContext& context);

// The number of stacks of a seed as its profile line reports it.
inline constexpr std::uint64_t SEED_PATH_CAP = 1000000;
template <typename A>
std::uint64_t count_root_paths(const ds::gss::LeveledGssOf<A>& root, ds::gss::CountMemo& roots,
                               ds::gss::CountMemo& nodes) {
  return ds::gss::count_node_paths<A>(root, SEED_PATH_CAP, roots, nodes);
}

}  // namespace quarvel::runtime
