// `MappedArtifact`: an id map together with the automaton whose weights use
// its ids. It is the unit of every route result, family result, merge input
// and merge output of the terminal stage; an optional artifact is either
// absent or whole.
//
// Timings are milliseconds. A producer fills what it measured and leaves the
// rest 0: the L1 and L2P builders fill `id_map_ms`, `terminal_dwa_ms` (the
// terminal automaton build) and `compact_ms`; merges fill `compact_ms` and
// `total_ms`. The id map stage reads them for its critical-path figures.
#pragma once

#include <utility>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/terminal_automaton.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

struct MappedArtifactTimings {
  double id_map_ms = 0.0;
  double terminal_dwa_ms = 0.0;
  double compact_ms = 0.0;
  double profile_ms = 0.0;
  double total_ms = 0.0;
};

struct MappedArtifact {
  IdMap id_map;
  TerminalAutomaton automaton;
  MappedArtifactTimings timings;

  // Folds a non-empty list into one id map: each further artifact is
  // reconciled with everything before it, so all automata come back, in
  // input order, in the ids of the returned map. Defined with the
  // reconcile (mapped_artifact/).
  static std::pair<std::vector<TerminalAutomaton>, IdMap> reconcile_vec(std::vector<MappedArtifact> artifacts);
};

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
