#include "compiler/terminal_run_collapse/terminal_run_collapse.hpp"

namespace quarvel::compiler::terminal_run_collapse {

TerminalRunCollapseSummary collapse_certified_terminal_runs(std::optional<MappedArtifact>&,
                                                            std::optional<MappedArtifact>&,
                                                            std::optional<MappedArtifact>&, const glr::GLRTable&,
                                                            const glr::AnalyzedGrammar&,
                                                            const stages::parser_dwa::CommitTemplateSet&,
                                                            const ds::Vocab&) {
  return {};
}

}  // namespace quarvel::compiler::terminal_run_collapse
