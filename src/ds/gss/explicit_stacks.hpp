// Moving between explicit stacks and the GSS, and the side-map reset.
//
// `gss_from_stacks` builds the GSS holding exactly the given stacks (equal
// value lists merge, their side maps joined); stacks that share their top
// values share the nodes of those values, and equal remainders are stored
// once. `linear_prefix_within_depth` reads back the values of a GSS that is
// exactly one stack. `rebuild_stack_node` gives every stack a fresh empty
// side map while stacks with different side maps get different ones.
//
// Users: the initial parser stacks (the one stack [0]), the stack-effect
// fallbacks, the deterministic advance, the advance cross-checks, commit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "ds/gss/leveled_gss.hpp"
#include "ds/gss/path_enumeration.hpp"

namespace quarvel::ds::gss {

struct ExplicitStack {
  std::vector<std::uint32_t> values;  // bottom first
  TerminalsDisallowed side_map;
};

LeveledGss gss_from_stacks(const std::vector<ExplicitStack>& stacks);

// The initial parser stacks: the one stack [0] under an empty side map.
LeveledGss initial_parser_gss();

// The annotation of a GSS that is exactly one stack no deeper than `limit`,
// its values (bottom first) in `values`; none otherwise.
template <typename A, typename Buffer>
std::optional<A> linear_prefix_into(const LeveledGssOf<A>& gss, std::uint64_t limit, Buffer& values) {
  values.clear();
  if (gss_depth(gss) > limit) return std::nullopt;
  std::optional<A> annotation = collect_single_path<A>(gss, values);
  if (annotation) std::reverse(values.begin(), values.end());
  return annotation;
}

// The same values as a vector of their own.
template <typename A>
std::optional<std::pair<std::vector<std::uint32_t>, A>> linear_prefix_within_depth(const LeveledGssOf<A>& gss,
                                                                                     std::uint64_t limit) {
  SinglePathBuffer values;
  std::optional<A> annotation = linear_prefix_into<A>(gss, limit, values);
  if (!annotation) return std::nullopt;
  return std::make_pair(std::vector<std::uint32_t>(values.begin(), values.end()), std::move(*annotation));
}

// Side-map memo of one terminal preparation: content-keyed replacements.
// A parse holds a few distinct side maps, so the memo sits on the stack of
// the step that rebuilds it.
using SideMapMemo = absl::InlinedVector<std::pair<TerminalsDisallowed, TerminalsDisallowed>, 4>;
TerminalsDisallowed fresh_side_map(const TerminalsDisallowed& side_map, SideMapMemo& memo);
LeveledGss rebuild_stack_node(const LeveledGss& gss, SideMapMemo& memo);

}  // namespace quarvel::ds::gss
