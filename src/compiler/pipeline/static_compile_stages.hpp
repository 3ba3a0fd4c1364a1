// The real stage bodies of the static compile task graph, in the shape
// `CompileTaskGraph` asks of its `Stages` (see compile_task_graph.hpp).
//
// Front: the tokenizer (built and normalised before it is shared), the
// grammar analysis with the precondition stop, the GLR table (then the stop
// of QUARVEL_STOP_AFTER_GLR_TABLE, a presence flag read at every compile),
// the terminal colouring, the flat global tables (dense transition table,
// the once-filled byte-class cell, the global max-length equivalence) and
// the possible matches: by default only prepared (an empty map over empty
// partitions, no walk), eagerly built from the flat tables when
// QUARVEL_EAGER_POSSIBLE_MATCHES is on.
// Back: the classification byte sets in a fresh once-cell, the id map stage
// with the special-token family built here, the templates, and the final
// task, which in modes 4 and 5 builds the family parser DWAs.
//
// Everything several tasks read is shared read-only by reference count;
// the rest moves from record to record. The final task moves the last
// handles of the tokenizer, the analysed grammar and the table into the
// compile result so that the graph can prove it owns them alone.
//
// Callers: `run_compile_dag` and the task-graph tests.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/table.hpp"
#include "compiler/pipeline/family_parser_dwas.hpp"
#include "compiler/pipeline/finishing_sequence.hpp"
#include "compiler/pipeline/global_max_length.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/neighbour_seams.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/stage_context.hpp"
#include "compiler/stages/templates/templates_task.hpp"
#include "ds/vocab.hpp"
#include "grammar/grammar_def.hpp"

namespace quarvel::compiler::pipeline {

namespace idmap = stages::id_map_and_terminal_dwa;
using SharedTokenizer = std::shared_ptr<const automata::lexer::Tokenizer>;
using SharedGrammar = std::shared_ptr<const glr::AnalyzedGrammar>;
using SharedTable = std::shared_ptr<const glr::GLRTable>;
using SharedDenseTable = std::shared_ptr<const std::vector<std::uint32_t>>;

// The byte classes of the lexer, computed by the first task that needs them.
using LexerTableByteClassesSlot = idmap::l2p::equivalence_analysis::LexerTableByteClassesSlot;

// The special-token family of a grammar, absent without special tokens:
// internal tokens are the distinct special token ids ascending, TSID 0 is
// lexer state 0 alone, and the DWA steps from its start on each special
// terminal to one FULL-final state.
std::optional<MappedArtifact> special_token_family(const grammar::GrammarDef& grammar, std::uint32_t lexer_states);

struct StaticCompileStages {
  struct TokenizerRecord {
    SharedTokenizer tokenizer;
    double build_ms = 0;
  };
  struct AnalysisStart {
    SharedGrammar grammar;
    double analyze_ms = 0;
  };
  struct AnalysisRecord {
    SharedGrammar grammar;
    std::shared_ptr<const idmap::DisallowedFollows> disallowed_follows;
    double analyze_ms = 0;
    double disallowed_follows_ms = 0;
  };
  struct TableHandle {
    SharedTable table;
    double build_ms = 0;
  };
  struct FlatGlobalRecord {
    GlobalStateEquivalence equivalence;
    SharedDenseTable dense;
    std::shared_ptr<LexerTableByteClassesSlot> byte_classes;
    SharedTokenizer tokenizer;
    double dense_ms = 0;
    double equivalence_ms = 0;
  };
  struct FlatPossibleMatchInputs {
    SharedTokenizer tokenizer;
    SharedDenseTable dense;
    std::shared_ptr<LexerTableByteClassesSlot> byte_classes;
  };
  struct ColoringRecord {
    idmap::TerminalColoring coloring;
    double ms = 0;
  };
  struct ClassifyInputs {
    SharedTokenizer tokenizer;
    SharedGrammar grammar;
  };
  struct ClassificationRecord {
    idmap::SharedClassificationCell cell;
    double ms = 0;
  };
  // Figures the terminal-stage record carries on to the profile.
  struct StageTimes {
    double tokenizer_build_ms = 0;
    double analyze_ms = 0;
    double disallowed_follows_ms = 0;
    double coloring_ms = 0;
    double classify_ms = 0;
    double id_map_ms = 0;
    double terminal_dwa_ms = 0;
    double compact_ms = 0;
    double split_total_ms = 0;
    double global_merge_ms = 0;
    double glr_table_ms = 0;
    double templates_ms = 0;
    double terminal_run_collapse_ms = 0;
    double parser_dwa_ms = 0;
  };
  struct TerminalStageRecord {
    FamilySlots families;
    SharedTokenizer tokenizer;
    SharedGrammar grammar;
    StageTimes times;
  };
  struct TemplatesRecord {
    SharedTable table;
    SharedGrammar grammar;
    stages::TemplatesTaskResult templates;
    double glr_table_ms = 0;
    double templates_ms = 0;
  };
  struct CompileResult {
    SharedTokenizer tokenizer;
    SharedGrammar analyzed_grammar;
    SharedTable table;
    FamilySlots families;
    std::optional<MergedParserDwa> parser;
    std::optional<stages::CommitTemplateDfas> templates;
    stages::SplitCommitTemplateTable commit_templates;
    StageTimes times;
    double parser_dwa_started_ms = 0;
    double parser_dwa_finished_ms = 0;
  };
  struct PossibleMatchResult {
    PossibleMatchArtifact artifact;
    double vocab_equiv_ms = 0;
    double collect_ms = 0;
    double materialize_ms = 0;
  };

  const grammar::GrammarDef& grammar;
  std::shared_ptr<const ds::Vocab> vocab;
  glr::TableConstruction table_variant;
  DwaPmMode mode;
  bool coloring_enabled;
  CompileClock::time_point start = CompileClock::now();

  TokenizerRecord build_tokenizer();
  SharedTokenizer tokenizer_of(const TokenizerRecord& record) { return record.tokenizer; }
  AnalysisStart analyze();
  SharedGrammar analyzed_grammar_of(const AnalysisStart& s) { return s.grammar; }
  AnalysisRecord finish_analysis(AnalysisStart&& s);
  PossibleMatchResult possible_matches_standalone(const SharedTokenizer& tokenizer);
  FlatGlobalRecord flat_global(const SharedTokenizer& tokenizer, bool eager);
  FlatPossibleMatchInputs flat_possible_match_inputs(const FlatGlobalRecord& record) {
    return {record.tokenizer, record.dense, record.byte_classes};
  }
  PossibleMatchResult possible_matches_flat(const FlatPossibleMatchInputs& inputs);
  TableHandle glr_table(const SharedGrammar& grammar);
  ColoringRecord terminal_coloring(const TableHandle& table);
  TemplatesRecord templates(const TableHandle& table, const SharedGrammar& grammar);
  ClassifyInputs classify_inputs(const TokenizerRecord& t, const AnalysisRecord& a) {
    return {t.tokenizer, a.grammar};
  }
  ClassificationRecord classify(ClassifyInputs&& inputs);
  TerminalStageRecord terminal_dwa(TokenizerRecord&& tokenizer, AnalysisRecord&& analysis,
                                   FlatGlobalRecord&& flat_global, ClassificationRecord&& classification,
                                   std::optional<ColoringRecord>&& coloring);
  CompileResult final_compile(TerminalStageRecord&& terminal_stage, TemplatesRecord&& templates);
};

}  // namespace quarvel::compiler::pipeline
