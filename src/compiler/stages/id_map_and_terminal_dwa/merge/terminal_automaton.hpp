// `TerminalAutomaton`: the automaton of a `MappedArtifact`, one type for every
// stage that builds, merges, finalizes or reads terminal automata. Its labels
// are grammar terminal ids below the grammar's terminal count; its weights map
// TSIDs of the artifact's id map to sets of its internal tokens.
//
// The tag says which automaton is meaningful:
//   0 `Dwa`: one start state (`dwa`). The L1 and L2P builders, the DWA merges
//     and the stored form of the final constraint use it.
//   1 token-deterministic `Nwa` (`nwa`): no epsilon moves; the result of the
//     token-deterministic terminal NWA merge.
//   2 general `Nwa` (`nwa`): epsilon moves allowed.
// The other stages name the same forms differently; all of them map here:
// - the id map stage's families: `Dwa` = 0, `Nwa` = 1, and
//   `IgnoreEpsilonNwa` (an NWA whose start states carry epsilon moves that
//   replaced ignore edges) = 2;
// - the final compile task and reconciliation: `Dwa` = 0, `Nwa` = 1 or 2
//   (they read both NWA tags alike and keep the tag they were given);
// - the variant of the L2P family merge result: terminal `Dwa` = 0,
//   token-deterministic terminal `Nwa` = 1.
// The automaton not named by the tag is left empty.
#pragma once

#include <cstdint>
#include <utility>

#include "automata/automaton_model.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

enum class TerminalAutomatonKind : std::uint8_t {
  Dwa = 0,
  TokenDeterministicNwa = 1,
  Nwa = 2,
};

struct TerminalAutomaton {
  TerminalAutomatonKind kind = TerminalAutomatonKind::Dwa;
  automata::Dwa dwa;  // kind Dwa
  automata::Nwa nwa;  // kinds TokenDeterministicNwa and Nwa

  bool is_dwa() const { return kind == TerminalAutomatonKind::Dwa; }
  std::uint64_t state_count() const { return is_dwa() ? dwa.states.size() : nwa.states.size(); }
};

inline TerminalAutomaton terminal_automaton_from_dwa(automata::Dwa dwa) {
  TerminalAutomaton automaton;
  automaton.kind = TerminalAutomatonKind::Dwa;
  automaton.dwa = std::move(dwa);
  automaton.nwa.states.clear();
  return automaton;
}

// `kind` is TokenDeterministicNwa or Nwa; the caller vouches that a
// token-deterministic NWA has no epsilon moves.
inline TerminalAutomaton terminal_automaton_from_nwa(automata::Nwa nwa, TerminalAutomatonKind kind) {
  TerminalAutomaton automaton;
  automaton.kind = kind;
  automaton.dwa.states.clear();
  automaton.nwa = std::move(nwa);
  return automaton;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
