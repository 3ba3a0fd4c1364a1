// The family step of a static compile: one parser DWA per terminal family
// (L1, L2P, special-token), merged into the record's parser DWA, its
// top-accept weights and one id map.
//
// - `check_terminal_families` puts a reconciled family set back into the
//   three slots and proves that reconciliation lost no family and made
//   none up.
// - `build_family_parser_dwas` builds L1 and L2P in the two branches of one
//   fork-join and the special-token family on the caller, then merges them.
//   The run-out rewrite of the parser-DWA build is on exactly when no lexer
//   state has epsilon targets.
// - `immediate_parser_dwa` is the fast path for a family whose every token
//   is exactly one terminal: a two-state DWA keyed by the parser state on
//   top of the stack, without composing, determinizing or minimizing. It
//   needs row presence that proves an advance (a table whose rows may hold
//   reductions that then fail gives nothing), because it reads the
//   terminals of a row as the ones that can be committed there.
//
// Under QUARVEL_PROFILE_COMPILE_SUMMARY (lenient, read at each family) each
// family prints a "parser_dwa_family" line; the two branches may print in
// either order. Callers: the final task of the task graph (modes 4 and 5)
// and the finishing sequence (modes 0 to 3).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/glr/table/table.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/parser_merge.hpp"
#include "compiler/stages/templates/compile_dfa.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::pipeline {

using stages::id_map_and_terminal_dwa::IdMap;
using stages::id_map_and_terminal_dwa::MappedArtifact;
using stages::id_map_and_terminal_dwa::MergedParserDwa;
using stages::id_map_and_terminal_dwa::TerminalAutomaton;

// L1, L2P, special-token.
using FamilySlots = std::array<std::optional<MappedArtifact>, 3>;
using FamilyPresence = std::array<bool, 3>;

struct ReconciledFamilies {
  std::vector<TerminalAutomaton> automata;  // present families, slot order
  IdMap id_map;
};

FamilyPresence family_presence(const FamilySlots& slots);
FamilySlots check_terminal_families(ReconciledFamilies families, const FamilyPresence& presence);

// One weight per parser state: the union of the family's one-terminal
// weights over the terminals the state's row acts on (rows with the same
// terminal list share one weight). All EMPTY when rows do not prove an
// advance.
std::vector<ds::Weight> immediate_label_weights(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                const glr::GLRTable& table);
std::optional<automata::Dwa> immediate_parser_dwa(const TerminalAutomaton& automaton, std::uint32_t terminal_count,
                                                  const glr::GLRTable& table);

struct FamilyParserInputs {
  const glr::GLRTable& table;
  std::uint32_t terminal_count;
  const stages::CommitTemplateDfas& templates;
  const automata::lexer::Tokenizer& tokenizer;
  const ds::Vocab& vocab;
};

MergedParserDwa build_family_parser_dwas(const FamilySlots& families, const FamilyParserInputs& inputs);

}  // namespace quarvel::compiler::pipeline
