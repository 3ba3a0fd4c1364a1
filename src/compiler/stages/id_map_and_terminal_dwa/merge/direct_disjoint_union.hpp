// The direct disjoint union: inputs that cover disjoint sets of vocabulary
// tokens are joined without an NWA or a determinization. Every input DWA is
// rewritten into the unified ids, then all run side by side: a result state
// is a tuple of one state per input (UNMAPPED where the input has no run),
// a move on a label goes to the tuple of the inputs' successors on it and
// carries the union of their weights (no move when that union is EMPTY).
//
// Because each input's weights mention only its own tokens, a token sees
// along any path exactly its own input's weights, so the result accepts
// with a token what that token's input accepts. State 0 is the start tuple;
// states are numbered in order of discovery, breadth first, labels of one
// state in ascending label order, so the result is reproducible. Labels
// match by equality; DEFAULT_LABEL has no meaning here.
//
// `token_domains_disjoint` is false when a token is mapped by two inputs;
// the union then gives nothing and prints nothing. An input whose token
// classes were concatenated unchanged is rewritten by a plain offset.
// Profile lines under compile profiling: one direct_disjoint_terminal_dwa_maps
// per input and one direct_disjoint_terminal_dwa_union.
//
// Callers: the terminal DWA merge and the parser DWA merges.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

bool token_domains_disjoint(std::span<const MappedArtifact> inputs, std::uint32_t max_token_id);

std::optional<automata::Dwa> direct_disjoint_terminal_dwa_union(
    std::span<const MappedArtifact> inputs, const IdMap& unified,
    const std::optional<std::vector<std::vector<std::uint32_t>>>& input_token_maps, std::uint32_t max_token_id);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
