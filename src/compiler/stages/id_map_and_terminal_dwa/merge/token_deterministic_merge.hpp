// The token-deterministic terminal NWA merge: the L2P family's per-partition
// artifacts joined into one terminal `Nwa` without determinizing.
//
// It applies to two or more inputs of which no two map one vocabulary token;
// otherwise it declines (none), before any work and without touching the
// inputs. Every input DWA is rewritten into the merged id map, turned into
// an NWA and appended to one union; the inputs' start states are fused into
// the first one (final weights united, moves copied, a label may then lead
// to several targets) and what is no longer reachable is pruned, states kept
// in input order. Each state other than the start comes from one input and
// its weights mention only that input's global tokens, so on every state,
// label and internal token at most one move carries the token: the result
// is token-deterministic, acyclic when the inputs are, without epsilon
// moves, and accepts with a token exactly what that token's input accepts.
//
// Switches, each read at every call:
// - QUARVEL_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE (unsigned decimal):
//   the source input, which may take the range remap; by default the input
//   with the most local TSIDs, the last among equals; K or more for none.
// - QUARVEL_EXPERIMENTAL_FAST_DISJOINT_TERMINAL_NWA_ID_MAP (presence): the
//   fast disjoint id map ordered by the source instead of the unified map.
// - QUARVEL_EXPERIMENTAL_QUOTIENT_TOKEN_NWA_BY_SOURCE (presence): the source
//   quotient after the prune, then with
//   QUARVEL_EXPERIMENTAL_REFINE_TOKEN_NWA_AFTER_SOURCE_QUOTIENT a
//   minimization; without the quotient,
//   QUARVEL_EXPERIMENTAL_MINIMIZE_TOKEN_DETERMINISTIC_TERMINAL_NWA minimizes.
// - QUARVEL_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE (presence):
//   the result, determinized, must equal the determinized plain union.
// - QUARVEL_PROFILE_TOKEN_NWA_REMAP_DETAIL (presence): per input its remap
//   detail line; compile profiling: per input its line and the merge line.
// The result's timings carry `id_map_ms` and `total_ms`.
//
// Callers: `family_merge_join`, for the L2P family.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

std::optional<MappedArtifact> token_deterministic_terminal_nwa_merge(std::span<const MappedArtifact> inputs,
                                                                     std::uint64_t lexer_state_count,
                                                                     std::uint32_t max_token_id);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
