// Small routines that discovery, transport and the pair test share: terminal
// groups, cached cones, sorted lists, index tables and memoised unions.
// Each is a pure function of its inputs except `compute_support_cell`, which
// fills the terminal's support cell the first time it is asked for.
//
// Guarantees: results keep the order of their inputs; every index past its
// table stops with the bounds message.
//
// Callers: discovery, transport and pair certification.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/inlined_vector.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/scanner_coordinates.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "ds/weight.hpp"
#include "platform/flat_hash.hpp"
#include "platform/hash.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

using TerminalGroup = std::vector<std::uint32_t>;
using TerminalCone = absl::InlinedVector<std::uint64_t, 8>;
using TerminalConeCache = std::vector<std::optional<TerminalCone>>;
// (from, to) pairs sorted by from, one per from.
using SparseOverrides = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

std::vector<TerminalGroup> keep_groups_of_two_or_more(std::set<TerminalGroup> groups);
std::vector<TerminalGroup> keep_groups_of_two_or_more(absl::btree_set<TerminalGroup> groups);

// None when some terminal's slot is empty.
std::optional<std::vector<TerminalCone>> collect_cached_terminal_cones(std::span<const std::uint32_t> terminals,
                                                                       const TerminalConeCache& cache);
std::vector<TerminalCone> expect_cached_terminal_cones(std::span<const std::uint32_t> terminals,
                                                       const TerminalConeCache& cache);

// The non-composed components of `map`, appended in the order they apply.
void compose_chain_leaves(const ScannerCoordinateMapRef& map, std::vector<ScannerCoordinateMapRef>& out);

// The rows whose mask byte is 0 and whose values are not all one.
std::vector<const std::vector<std::uint32_t>*> non_uniform_unmasked_rows(
    std::span<const std::vector<std::uint32_t>> rows, std::span<const std::uint8_t> mask);

std::vector<std::uint32_t> gather_u32(std::span<const std::uint32_t> indices, std::span<const std::uint32_t> table);
std::vector<std::uint64_t> sparse_override_lookup(std::span<const SparseOverrides> lists, std::uint32_t x,
                                                  std::span<const std::uint64_t> table);
std::vector<std::vector<std::uint64_t>> sorted_set_difference(std::span<const std::vector<std::uint64_t>> lists,
                                                              std::span<const std::uint64_t> reference);
// A repeated value keeps its last position.
platform::FlatHashMap<std::uint32_t, std::uint32_t, platform::MultiplicativeHash> position_index(std::span<const std::uint32_t> values,
                                                                                                std::uint32_t offset);

struct U64ListHash {
  std::size_t operator()(const std::vector<std::uint64_t>& key) const;
};
using WeightUnionByKeyMemo = platform::FlatHashMap<std::vector<std::uint64_t>, ds::Weight, U64ListHash>;
// Mode 0 unites every item; another mode unites each distinct key list once.
std::vector<ds::Weight> union_weights_memoised_by_key(std::span<const std::vector<ds::Weight>> items, std::size_t mode,
                                                      std::span<const std::vector<std::vector<std::uint64_t>>> keys,
                                                      WeightUnionByKeyMemo& memo);

// The support quotient and the cell table must exist already; safe to call
// from several threads at once on one characterization.
const TerminalQuotientSupport& compute_support_cell(const TiCharacterization& ch, std::uint32_t terminal);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
