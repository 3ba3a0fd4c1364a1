// The group PMV: from a possible-match collection (per tokenizer state a
// class, per class the ranks that match each terminal) to the internal
// possible-match tokens and the per-terminal weights of the constraint.
//
// Two token ids share an internal token exactly when their ranks are
// possible matches of the same (state class, terminal) labels. One sweep
// over the ranks opens and closes a group of labels per class-table entry;
// the open groups at a rank form its signature, and each distinct signature
// is one internal token, numbered in order of first appearance along the
// sweep (so rank 0 has internal token 0). The result never depends on hash
// order: every map below is an exact-match lookup, every output is sorted.
//
// `possible_matches`: terminal -> weight over state classes (the tokenizer-
// state ids of the record) of internal-token sets; terminals without any
// match have no key.
//
// Caller: the possible-match vocabulary build, once per compile.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/btree_map.h>

#include "compiler/possible_matches/vocab_trie_walk.hpp"
#include "ds/weight.hpp"

namespace quarvel::compiler::constraint_possible_matches {

using possible_matches::PmCollection;

using PossibleMatches = absl::btree_map<std::uint32_t, ds::Weight>;

struct PossibleMatchVocab {
  std::vector<std::uint32_t> original_to_internal;           // id_end entries; u32::MAX outside every rank
  std::vector<std::vector<std::uint32_t>> internal_to_originals;  // ascending, never empty
  PossibleMatches possible_matches;
};

// Settings read at every call: QUARVEL_PM_USE_LEGACY_PMV hands the whole
// build to the legacy PMV, QUARVEL_VALIDATE_GROUP_PMV compares both results
// and stops on the first difference (each on for exactly "1" or "true" in
// any case, untrimmed). QUARVEL_PROFILE_PMV_DETAIL, exactly "1", prints one
// profile line per stage with its times and counts (the clock is read only
// then).
//
// `token_ids[r]`: the ascending token ids of rank r; ids at or beyond
// `id_end` are passed over.
PossibleMatchVocab build_group_pmv(const PmCollection& collection,
                                   std::span<const std::vector<std::uint32_t>> token_ids, std::uint32_t id_end);

// The reference: one interval list per label and every label rescanned per
// segment; the same result as the group PMV for every input.
PossibleMatchVocab build_legacy_pmv(const PmCollection& collection,
                                    std::span<const std::vector<std::uint32_t>> token_ids, std::uint32_t id_end);

}  // namespace quarvel::compiler::constraint_possible_matches
