// The certified terminal-run collapse of the L2P terminal family: runs of
// one terminal that the parser provably treats alike beyond a cap are
// shortened in the family's terminal automaton before its parser DWA is
// built. The final compile task calls it once per compile with the three
// family results (L1, L2P, special-token) and the parser-side inputs of the
// family parser-DWA builds.
//
// A terminal that occurs 8 or more times in a row on some path is a
// candidate. Its cap c is the least count whose parser effect (the parser
// DWA of the path t^c) equals that of t^(c+1), found by exact comparison of
// the two DWAs. Equal effects there only say which stacks can take a run,
// not which stack a run leaves behind, so shortening a run is sound only
// where the run ends the token's path: a terminal gets its cap only when no
// run of it longer than the cap is followed, directly or through epsilon
// edges, by a labelled transition on another label. Capped runs then keep
// their first c copies as labelled transitions and turn the others into
// epsilon edges with the weights they had; the result is determinized,
// minimized when acyclic, and stored as a `Dwa`. The L1 and special-token
// families and every id map stay as they are.
//
// Switches (presence, read at every call): QUARVEL_DISABLE_CERTIFIED_TERMINAL_RUN_COLLAPSE,
// QUARVEL_VERIFY_TERMINAL_RUN_CERTIFICATES (a cap needs a second equal
// comparison), QUARVEL_PROFILE_COMPILE or QUARVEL_DEBUG_CERTIFIED_TERMINAL_RUNS
// (the "certified_terminal_runs" profile line).
//
// Callers: the final compile task of the compile pipeline; tests.
#pragma once

#include <cstdint>
#include <optional>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/table.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"
#include "compiler/stages/parser_dwa/terminal_prep.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::terminal_run_collapse {

struct TerminalRunCollapseSummary {
  std::uint64_t candidates = 0;
  std::uint64_t caps = 0;
  std::uint64_t states_before = 0;
  std::uint64_t states_after = 0;
  std::uint64_t transitions_before = 0;
  std::uint64_t transitions_after = 0;
  double certificate_ms = 0.0;
  double rewrite_ms = 0.0;
  friend bool operator==(const TerminalRunCollapseSummary&, const TerminalRunCollapseSummary&) = default;
};

using stages::id_map_and_terminal_dwa::MappedArtifact;

// The parser-side inputs, forwarded untouched to the parser-DWA builder.
struct ParserSide {
  const glr::GLRTable& table;
  const glr::AnalyzedGrammar& grammar;
  const stages::parser_dwa::CommitTemplateSet& templates;
};

// The parser DWA of the one-path automaton t^n (FULL weights, final at n).
automata::Dwa terminal_run_parser_effect(std::uint32_t terminal, std::uint32_t count, const ParserSide& parser);
// The working form: an `Nwa` form as it is; a `Dwa` as an `Nwa` with the
// same states, one-entry target lists and its start alone.
automata::Nwa terminal_automaton_as_nwa(const stages::id_map_and_terminal_dwa::TerminalAutomaton& automaton);

TerminalRunCollapseSummary collapse_certified_terminal_runs(std::optional<MappedArtifact>& l1,
                                                            std::optional<MappedArtifact>& l2p,
                                                            std::optional<MappedArtifact>& special,
                                                            const glr::GLRTable& table,
                                                            const glr::AnalyzedGrammar& grammar,
                                                            const stages::parser_dwa::CommitTemplateSet& templates,
                                                            const ds::Vocab& vocab);

}  // namespace quarvel::compiler::terminal_run_collapse
