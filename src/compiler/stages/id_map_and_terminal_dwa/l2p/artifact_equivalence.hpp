// Whether two terminal artifacts say the same thing: for every lexer state,
// token and terminal word, both admit the token after the word or neither
// does, read through each artifact's own id map. Their TSIDs and internal
// tokens may be numbered and grouped differently.
//
// Both DWAs are rewritten over the original ids (lexer states for TSIDs,
// token ids for internal tokens) and compared exactly; the witness is the
// shortest terminal word on which they differ, the least in label order
// among the shortest. Work grows with states times tokens per weight: a
// check, not a compile step.
//
// Callers: the L2P driver's strict reference; tests of the builds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "automata/automaton_model.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

// The DWA of an artifact over original ids.
automata::Dwa dwa_over_original_ids(const IdMap& id_map, const automata::Dwa& dwa);

// None when equivalent, else the witness word (possibly empty).
std::optional<std::vector<automata::Label>> compare_terminal_dwas(const MappedArtifact& first,
                                                                  const MappedArtifact& second);

// None when equivalent, else the witness text of the strict-reference
// check (baseline_check.hpp), which also writes its dump when asked.
std::optional<std::string> compare_terminal_artifacts(const MappedArtifact& baseline, const MappedArtifact& optimized);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
