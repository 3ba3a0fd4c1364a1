// The fast disjoint id map: the merged id map of inputs whose vocabulary
// tokens are pairwise disjoint (the caller has checked), built in one pass
// together with every input's TSID map and token map.
//
// A global TSID is a class of lexer states that share their tuple of local
// TSIDs (one per input, in input order); classes are first numbered by their
// first lexer state. With a TSID order (a list of input positions), they are
// renumbered by their tuples read in that order, so with input p first every
// local TSID of p covers one run of consecutive global TSIDs, runs in
// ascending local TSID, which lets p take the range remap of the
// token-deterministic merge. The order is QUARVEL_EXPERIMENTAL_TOKEN_NWA_TSID_ORDER
// (comma-separated input indices, a permutation of 0..K-1; anything else
// is ignored without a message), else the source input followed by the
// others ascending when `source` is below K, else none.
//
// Global internal tokens are the inputs' local internal tokens with members,
// numbered input by input, then by local token: an input whose local tokens
// all have members maps them to one run of consecutive ids. Members are
// copied in their input's order, with the input's representative. Keys of
// up to 16 inputs stay inline.
//
// `input_token_maps`: per input, per local internal token its global one,
// UNMAPPED for a local token without members. TSID maps list global TSIDs
// ascending; a lexer state without a TSID in an input (UNMAPPED) adds
// nothing to that input's map. Index errors (a lexer state beyond an input's
// map, a local TSID beyond its count, a token above `max_token_id`, a
// representative missing) are broken invariants.
//
// Callers: the token-deterministic terminal NWA merge.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/weight_remap.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

struct FastDisjointIdMap {
  IdMap id_map;
  std::vector<TsidMap> tsid_maps;
  std::vector<std::vector<std::uint32_t>> input_token_maps;
};

FastDisjointIdMap build_fast_disjoint_id_map(std::span<const IdMap* const> inputs, std::uint64_t lexer_state_count,
                                             std::uint32_t max_token_id, std::uint64_t source);

// The TSID order over `input_count` inputs that the id map above follows.
std::optional<std::vector<std::size_t>> token_nwa_tsid_order(std::size_t input_count, std::uint64_t source);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
