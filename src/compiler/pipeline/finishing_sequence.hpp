// The finishing sequence of a static compile: what runs after the task
// graph and before the record is assembled.
//
// The graph leaves the terminal families (each in its own id space), the
// possible matches (in theirs) and, by mode, the merged parser DWA. This
// sequence reads nothing but them and the compile mode: it optionally
// compacts the possible matches alone, reconciles the id spaces (in the
// terminal modes first families with possible matches, then builds the
// family parser DWAs from the reconciled families), reconciles the parser
// artifact with the possible matches, optionally compacts them jointly and
// takes the seven interned-range statistics on the way. Afterwards parser
// DWA, top-accept weights and possible matches all speak one id map.
//
// `DwaPmMode` (QUARVEL_DWA_PM_MODE, else QUARVEL_PARSER_DWA_PM_COMPACTION,
// read at the start of every compile): 0 to 3 are the terminal modes (the
// graph keeps the commit templates and the parser DWAs are built here), 4
// (the default) and 5 build them inside the graph; 1, 2, 3 and 5 add joint
// compactions. QUARVEL_COMPACT_POSSIBLE_MATCHES_BEFORE_RECONCILE (read at
// every compile, on unless set to an off word) compacts the possible
// matches alone first.
//
// Weight lists hold references into the artifacts in one fixed order
// (automata state by state, final weight then transitions in label order;
// then top-accept values; then possible matches, keys ascending) so that
// planning and applying a compaction see the same list.
//
// Callers: `run_compile_dag`.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "compiler/constraint_possible_matches/group_pmv.hpp"
#include "compiler/pipeline/compile_task_graph.hpp"
#include "compiler/pipeline/family_parser_dwas.hpp"

namespace quarvel::compiler::pipeline {

using PossibleMatches = constraint_possible_matches::PossibleMatches;

enum class DwaPmMode : std::uint8_t {
  TerminalReconcile = 0,
  TerminalCompact = 1,
  ParserCompact = 2,
  TerminalAndParserCompact = 3,
  ParserOnly = 4,
  ParserCompactOnly = 5,
};

DwaPmMode dwa_pm_mode_from_text(const std::optional<std::string>& text);
DwaPmMode read_dwa_pm_mode();
inline bool parser_dwas_built_in_graph(DwaPmMode mode) {
  return mode == DwaPmMode::ParserOnly || mode == DwaPmMode::ParserCompactOnly;
}
bool compact_pm_before_reconcile_enabled();

struct PossibleMatchArtifact {
  IdMap id_map;
  PossibleMatches possible_matches;
};

// Rewrites the weights of one or both lists so that both speak the returned
// map (the finer of the two, or their common refinement).
IdMap reconcile_weight_id_maps(std::span<ds::Weight* const> a, const IdMap& map_a, std::span<ds::Weight* const> b,
                               const IdMap& map_b);

std::vector<ds::Weight*> collect_parser_artifact_weights(MergedParserDwa& parser);
std::vector<ds::Weight*> collect_possible_match_weights(PossibleMatches& matches);

// What the graph hands to the sequence.
struct FinishingInputs {
  FamilySlots families;
  std::optional<MergedParserDwa> parser;        // modes 4 and 5
  std::optional<stages::CommitTemplateDfas> templates;  // modes 0 to 3
  PossibleMatchArtifact possible_matches;
  const glr::GLRTable& table;
  std::uint32_t terminal_count;
  const automata::lexer::Tokenizer& tokenizer;
  const ds::Vocab& vocab;
  double parser_dwa_ms = 0;  // measured by the final task (modes 4 and 5)
};

// The seven statistics in the order they are taken.
struct InternedRangeStatistics {
  std::uint64_t terminal_dwa_before_pm_reconcile = 0;
  std::uint64_t possible_matches_before_pm_reconcile = 0;
  std::uint64_t terminal_pm_joint_before_reconcile = 0;
  std::uint64_t terminal_pm_joint = 0;
  std::uint64_t parser_dwa = 0;
  std::uint64_t possible_matches = 0;
  std::uint64_t parser_pm_joint = 0;
};

struct FinishedArtifacts {
  MergedParserDwa parser;  // its id map is the one shared map
  PossibleMatches possible_matches;
  InternedRangeStatistics statistics;
  double compact_ms = 0;
  double shared_id_reconcile_ms = 0;
  double parser_dwa_ms = 0;
};

// `after_parser_settled` runs between the step that settles the parser
// artifact and the joint statistic after it (the compile_dag line).
FinishedArtifacts run_finishing_sequence(FinishingInputs inputs, DwaPmMode mode,
                                         const std::function<void()>& after_parser_settled);

}  // namespace quarvel::compiler::pipeline
