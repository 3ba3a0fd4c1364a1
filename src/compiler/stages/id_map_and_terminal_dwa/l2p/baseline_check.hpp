// The strict-reference check of an L2P build: the optimised artifact
// against the exact baseline built with the optimisation off, compared by
// `compare_terminal_dwas` (terminal_dwa_equivalence.hpp). A difference is
// named by its witness: the first differing (lexer state, token) in
// original ids and a shortest terminal word for it.
//
// QUARVEL_TI_DUMP_WITNESS, read at each call that found a difference, set
// to exactly "1": both sides' id maps, both DWAs and the witness replayed
// on each side are written to standard error in one piece.
//
// Callers: the L2P driver's strict reference.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_dwa_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

std::string witness_text(const TerminalDwaWitness& witness);

std::string weight_dump_text(const ds::Weight& weight, const IdMap& id_map);
void write_id_map_dump(std::string& out, const IdMap& id_map);
void write_dwa_dump(std::string& out, const automata::Dwa& dwa, const IdMap& id_map);
void write_witness_trace(std::string& out, const std::string& side, const automata::Dwa& dwa, const IdMap& id_map,
                         const TerminalDwaWitness& witness);
std::string witness_dump(const MappedArtifact& baseline, const MappedArtifact& candidate,
                         const TerminalDwaWitness& witness);

// None when equivalent, else the witness text.
std::optional<std::string> check_against_exact_baseline(const MappedArtifact& baseline,
                                                        const MappedArtifact& candidate);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
