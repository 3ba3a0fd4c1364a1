// The merges of the family parser DWAs (special-token, L1, L2P) into the one
// parser DWA, `parser_top_accept` table and id map of the constraint record.
//
// `merge_mapped_parser_dwas_with_top_accept` is the entry point:
// - one family: passed through with an empty table;
// - two families of which one accepts only one-label words (the immediate
//   shape; the first when both have it): mode top_accept_overlay. Its
//   one-label words become `parser_top_accept` (keyed by the top stack
//   value, DEFAULT_LABEL possibly among the keys), the other family's DWA
//   is kept as it is, and both are rewritten into the common refinement of
//   the two id maps. The DWA and the table together stand for the union;
//   a token is allowed when the DWA allows it on the stack or the table
//   allows it on the top value.
// - otherwise `merge_mapped_parser_dwas`: two inputs are reconciled into one
//   id space and their NWA union determinized (mode exact_raw_union, not
//   minimized nor compacted); three or more go through the direct disjoint
//   union (mode direct_disjoint), falling back to the general merge
//   (`merge_mapped_dwas`: NWA union, determinization, minimization when
//   acyclic, compaction) when two families share a token.
// Parser DWAs read stack values from the top downwards, a value a state
// does not list through its DEFAULT_LABEL move, while the unions match
// labels by equality: before any union, every DEFAULT_LABEL move is copied
// onto each value that some input lists, so both readings agree. Profile
// lines (parser_dwa_merge) under compile profiling.
//
// Callers: the family step of the compile pipeline.
#pragma once

#include <cstdint>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/merge/compaction_wrappers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

struct MergedParserDwa {
  automata::Dwa parser_dwa;
  IdMap id_map;
  absl::btree_map<std::uint32_t, ds::Weight> parser_top_accept;
};

MergedParserDwa merge_mapped_parser_dwas_with_top_accept(std::vector<MappedDwa> inputs,
                                                         std::uint64_t lexer_state_count, std::uint32_t max_token_id);
MappedDwa merge_mapped_parser_dwas(std::vector<MappedDwa> inputs, std::uint64_t lexer_state_count,
                                   std::uint32_t max_token_id);
MappedDwa merge_mapped_dwas(std::vector<MappedDwa> inputs, std::uint64_t lexer_state_count, std::uint32_t max_token_id);
MappedDwa merge_local_id_maps_and_terminal_dwas(std::vector<MappedArtifact> inputs, std::uint64_t lexer_state_count,
                                                std::uint32_t max_token_id);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
