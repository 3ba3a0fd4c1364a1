// The certified terminal-run collapse of the L2P terminal family: runs of
// one terminal that the parser provably treats alike beyond a cap are
// shortened in the family's terminal automaton before its parser DWA is
// built. The final compile task calls it once per compile with the three
// family results (L1, L2P, special-token) and the parser-side inputs of the
// family parser-DWA builds.
//
// SEAM(certified terminal-run collapse): no run is surveyed yet, so the
// summary is all zeros and no family result changes, which is the pass's
// own outcome when no terminal qualifies.
//
// Callers: the final compile task of the compile pipeline.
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

TerminalRunCollapseSummary collapse_certified_terminal_runs(std::optional<MappedArtifact>& l1,
                                                            std::optional<MappedArtifact>& l2p,
                                                            std::optional<MappedArtifact>& special,
                                                            const glr::GLRTable& table,
                                                            const glr::AnalyzedGrammar& grammar,
                                                            const stages::parser_dwa::CommitTemplateSet& templates,
                                                            const ds::Vocab& vocab);

}  // namespace quarvel::compiler::terminal_run_collapse
