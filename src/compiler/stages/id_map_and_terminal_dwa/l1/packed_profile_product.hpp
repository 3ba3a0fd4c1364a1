// The profiles of one first-byte bucket for many targets at once, computed
// over the bucket's suffix trie (the packed product).
//
// Each trie node keeps only the distinct states that can still change
// below it; a state leaves the product as soon as it loops on every byte of
// the rest of the subtree (every token below then ends in it), and equal
// outcomes at a node fold into one behaviour record, so profiles are emitted
// from records rather than per token. Targets that loop on every suffix byte
// skip the trie; in a bucket without a one-byte token, targets with equal
// moves on the second bytes are computed once. Every walk over the trie is
// iterative.
//
// A profile lists the runs of ranks ending under each non-zero key
// (1-based signature id), ascending, touching runs of one key merged. The
// content of every target's profile equals what reading each token gives;
// which targets share one profile object is this Part's business only.
//
// Callers: the bucket jobs of the exact profile equivalence.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l1/exact_profiles.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

struct BucketProfileContext {
  const OrderedVocab* vocab = nullptr;
  std::span<const std::uint32_t> keys;   // per analysis state, 0 = empty signature
  std::span<const std::uint32_t> dense;  // 256 cells per analysis state
  std::span<const std::uint8_t> live;    // optional
};

// One item per target (targets ascending, distinct), in an order of this
// Part's choosing; a profile may be null for "no token ends anywhere".
std::vector<TargetProfile> compute_bucket_profiles(std::uint8_t first_byte, std::span<const std::uint32_t> targets,
                                                   const BucketProfileContext& context);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
