// The searched layouts: groups (merged classes) are arranged on a line so
// that the sum of pair weights between neighbours is as large as found.
// Token dimension: the pair weight of two groups is the number of distinct
// token-set images holding both; TSID dimension: the number of (weight,
// token set) pairs mapping both to that set. The groups split into
// components connected by positive pair weights; components are placed by
// their smallest member, each laid out by the almost-optimal search when
// QUARVEL_ALMOST_OPTIMAL_COMPACTION is on (read per component), otherwise
// exactly: by dynamic programming over subsets up to
// QUARVEL_GLOBALLY_EXACT_MAX_COMPONENT_GROUPS groups (default 20, read once
// per process), by branch and bound above.
//
// Two limits keep memory bounded instead of failing the compile:
// - The subset masks are 64 bits wide and the subset tables hold k·2^k
//   entries of 17 bytes, so the dynamic programming runs only for
//   components of at most 63 groups whose tables stay within
//   `kMaxSubsetEntries` (k = 20, the default limit, fits; 21 does not). A
//   larger limit, above 63 included, sends every larger component to the
//   branch and bound, which is exact as well.
// - The dense n × n pair table is built only up to `kMaxPairTableEntries`;
//   beyond that the dimension takes the default (MinHash) layout.
// - The branch and bound is exponential in the worst case; after
//   `kMaxBranchAndBoundNodes` search nodes it returns the best path found
//   (never worse than its heuristic incumbent), so that a compile always
//   ends. Every layout keeps the masks; only range counts can differ.
//
// Callers: the planner's searched path (compaction.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "compiler/stages/mapped_artifact/compaction/almost_optimal_layout.hpp"
#include "compiler/stages/mapped_artifact/compaction/primitives.hpp"

namespace quarvel::compiler::stages::mapped_artifact::compaction {

inline constexpr std::uint64_t kMaxPairTableEntries = std::uint64_t{1} << 26;
inline constexpr std::uint64_t kMaxSubsetEntries = std::uint64_t{1} << 25;
inline constexpr std::uint64_t kMaxBranchAndBoundNodes = std::uint64_t{1} << 20;

// Whether a component of k groups takes the dynamic programming under the
// group limit L.
bool subset_program_fits(std::size_t k, std::uint64_t limit);
std::uint64_t exact_component_group_limit();

Remap order_token_classes_by_search(std::span<const Weight> weights, Remap merge, std::size_t n);
// `weights` are token-remapped (TSIDs in source numbering).
Remap order_tsid_classes_by_search(std::span<const Weight> weights, Remap merge, std::size_t n,
                                   std::uint32_t token_count);
// `table` holds n × n pair weights, symmetric; returns the group order.
std::vector<std::size_t> search_group_layout(const std::vector<std::uint64_t>& table, std::size_t n,
                                             std::string_view dimension);
Path order_component_exactly(const ComponentTable& t, std::string_view dimension);
Path order_component_by_subsets(const ComponentTable& t);
Path order_component_by_branch_and_bound(const ComponentTable& t);

}  // namespace quarvel::compiler::stages::mapped_artifact::compaction
