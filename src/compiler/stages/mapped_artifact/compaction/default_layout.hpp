// The default layout of merged classes: classes that occur together get
// neighbouring ids, so that the token sets and TSID runs of the weights
// become few, long ranges after the remap.
//
// Token order: each distinct class image of a token set (the classes it
// meets, as ranges) gets an image id in order of first appearance; TSID
// order: each distinct token set of one weight gets an entry id, the
// counter running over all weights. Classes are then sorted by the ids
// they receive, either through a four-component MinHash signature (fixed
// memory per class; classes without ids sort last) or through their full
// ascending membership list (classes without ids sort first). Ties go to
// the smaller class id, so every correct sort gives the same order.
//
// The result is the merge map composed with the order: each source id gets
// the position of its class. n < 2 returns the merge map unchanged.
//
// Callers: the planner (compaction.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "compiler/stages/mapped_artifact/compaction/primitives.hpp"

namespace quarvel::compiler::stages::mapped_artifact::compaction {

using MinHashSignature = std::array<std::uint64_t, 4>;
using ClassRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

std::array<std::uint64_t, 4> minhash_keys(std::uint64_t id);
ClassRanges token_set_class_ranges(const RangeSet& set, std::span<const RemapRun> runs);
std::vector<std::size_t> sort_classes_by_signature(std::vector<MinHashSignature> signatures,
                                                   std::vector<std::uint64_t> counts);
std::vector<std::size_t> sort_classes_by_membership(std::vector<std::vector<std::uint32_t>> lists);

Remap order_token_classes_by_minhash(std::span<const Weight> weights, Remap merge, std::size_t n);
Remap order_token_classes_by_membership(std::span<const Weight> weights, Remap merge, std::size_t n);
// `weights` are token-remapped (TSIDs in source numbering).
Remap order_tsid_classes_by_minhash(std::span<const Weight> weights, Remap merge, std::size_t n,
                                    std::uint32_t token_count);
Remap order_tsid_classes_by_membership(std::span<const Weight> weights, Remap merge, std::size_t n,
                                       std::uint32_t token_count);

}  // namespace quarvel::compiler::stages::mapped_artifact::compaction
