// Template bundles: the terminals that can be committed at one point of the
// parser-DWA composition, each with the weight under which it is committed,
// turned into one deterministic weighted automaton over stack labels that
// gives every label sequence the union of the weights of the terminals
// whose templates accept it.
//
// A bundle is cut into groups of terminals with equal weights (EMPTY weights
// and terminals without a template left out), ordered by first terminal id:
// the position is the bundle group id, on which the state numbering of the
// result depends. A group of one terminal uses that terminal's template in
// place; a larger group owns the deterministic union of its templates
// (DEFAULT_LABEL matched literally, no default completion).
//
// `compile_bundle_dwa` is a subset construction over all group automata at
// once; set weights (final weights, edge weights) are unions of group
// weights, cached per set, folded by TSID when every group weight sits on
// one TSID, and answered from the subset-union index when
// QUARVEL_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX is on (read at each build).
// Deterministic: states in breadth-first discovery order, labels ascending
// (signed). Single-threaded per bundle; bundles may run concurrently.
// Callers: the parser-DWA stage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include "automata/automaton_model.hpp"
#include "ds/weight.hpp"

namespace quarvel::compiler::stages {

using TemplateBundle = std::map<std::uint32_t, ds::Weight>;
using TemplateMap = std::map<std::uint32_t, automata::U32Dfa>;

struct BundleGroup {
  ds::Weight weight;                       // never EMPTY
  std::vector<std::uint32_t> terminals;    // ascending, at least one
  const automata::U32Dfa* automaton = nullptr;  // the template itself, or `owned`
  std::shared_ptr<const automata::U32Dfa> owned;
};

// The group list of a bundle, in bundle-group-id order.
std::vector<BundleGroup> bundle_groups(const TemplateBundle& bundle, const TemplateMap& templates);
automata::U32Dfa build_bundle_union_dfa(const std::vector<std::uint32_t>& terminals, const TemplateMap& templates);

// ---- set weights

using GroupBits = absl::InlinedVector<std::uint64_t, 4>;
using GroupMembers = absl::InlinedVector<std::uint32_t, 8>;

struct GroupBitsHash {
  std::size_t operator()(const GroupBits& bits) const;
};
using SetWeightCache = platform::FlatHashMap<GroupBits, ds::Weight, GroupBitsHash>;
using SingleTsidTable = std::vector<std::pair<std::uint32_t, ds::TokenSet>>;

struct SubsetUnionIndex {
  std::vector<std::vector<ds::Weight>> chunk_tables;  // chunk k: 2^m unions of groups 8k..8k+m-1
  std::vector<ds::Weight> tree;                       // 2 * leaf_base nodes; node 0 unused
  std::size_t leaf_base = 1;
};

std::optional<SingleTsidTable> single_tsid_group_weights(const std::vector<ds::Weight>& weights);
bool subset_union_index_enabled();
SubsetUnionIndex build_subset_union_index(const std::vector<ds::Weight>& weights);
// The pieces the index answers a set with: the chunk pieces unless the tree
// cover needs fewer.
std::vector<ds::Weight> subset_union_pieces(const SubsetUnionIndex& index, const GroupBits& bits);
ds::Weight bundle_group_set_weight(SetWeightCache& cache, const GroupBits& bits, const GroupMembers& members,
                                   const std::vector<ds::Weight>& weights, const SubsetUnionIndex* index,
                                   const SingleTsidTable* single_tsid);

// ---- the bundle DWA

struct BundleDwaStats {
  double det_pop_ms = 0;
  double det_alive_ms = 0;
  double det_final_ms = 0;
  double det_collect_labels_ms = 0;
  double det_next_state_ms = 0;
  double det_edge_weight_ms = 0;
  double det_lookup_ms = 0;
  double det_add_transition_ms = 0;
  std::uint64_t det_states = 0;
  std::uint64_t det_labels = 0;
  std::uint64_t det_transitions = 0;
  std::uint64_t det_edge_subset_total = 0;
  std::uint64_t det_edge_subset_max = 0;
  std::uint64_t det_edge_cache_hits = 0;
  std::uint64_t det_edge_cache_misses = 0;
};

automata::Dwa compile_bundle_dwa(const std::vector<BundleGroup>& groups);
std::pair<automata::Dwa, BundleDwaStats> compile_bundle_dwa_with_stats(const std::vector<BundleGroup>& groups);
// The statistics as key=value pairs, `det_pop_ms` to `det_edge_cache_misses`.
std::string bundle_dwa_statistics(const BundleDwaStats& stats);

}  // namespace quarvel::compiler::stages
