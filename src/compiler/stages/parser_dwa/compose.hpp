// Composition of the parser NWA: every terminal transition of the family's
// terminal automaton replaced by the stack-reading automaton of the
// terminals it carries. Between two terminals a walk rests in the
// continuation state of a productive terminal-automaton state (one that
// reaches a non-empty final weight); fragments are memoised per (group,
// target), so every state reaching one target through one group shares one
// fragment and only adds FULL epsilon edges into it.
//
// Numbering is deterministic: groups in first-seen order (states ascending,
// targets ascending), continuation states in state order, fragments in
// branch-walk order. Template bundles of the needed groups are built ahead
// on the pool unless the compose detail profile (exactly "1") is on; then
// each is built at first use with its profile line.
// Caller: the parser-DWA build driver (its stages 2 to 5).
#pragma once

#include <cstdint>
#include <optional>

#include "compiler/stages/parser_dwa/terminal_prep.hpp"

namespace quarvel::compiler::stages::parser_dwa {

struct ComposeOutcome {
  // None when no start state is productive.
  std::optional<Nwa> parser_nwa;
  double state_prep_ms = 0;
  double compose_state_ms = 0;
};

ComposeOutcome compose_parser_nwa(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                  const CommitTemplateSet& templates, bool compose_detail);

// QUARVEL_PROFILE_PARSER_DWA_COMPOSE_DETAIL, on only for exactly "1".
bool compose_detail_enabled();

}  // namespace quarvel::compiler::stages::parser_dwa
