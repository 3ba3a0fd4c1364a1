/*
 * Implements the steps of a static compile as separate methods that hand records to each other.
 * Tokenizer and analysis come first, the table, classification and flat global steps build on
 * them, terminal_dwa joins the results into automaton families, and final_compile joins those with
 * the templates. Large results travel as shared pointers to const data, so several steps can read
 * one object. Records taken by rvalue are consumed, which makes the order of moves inside a method
 * matter. Each record also carries its times forward until final_compile gathers them.
 */
#include "compiler/pipeline/static_compile_stages.hpp"

#include <algorithm>
#include <string>

#include "compiler/constraint_possible_matches/vocab_equiv_walks.hpp"
#include "compiler/glr/table/glr_table.hpp"
#include "compiler/pipeline/dynamic_compile.hpp"
#include "compiler/pipeline/tokenizer_build.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/id_map_stage.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l1/ordered_vocab.hpp"
#include "compiler/terminal_run_collapse/terminal_run_collapse.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using idmap::ClassMap;
using idmap::UNMAPPED;

// Returns the result of the work and stores its duration in ms. If the work throws, ms keeps its
// earlier value. The work must return something, because the result is held in a local while the
// clock is read.
template <class Work>
auto timed(double& ms, Work&& work) {
  const CompileClock::time_point t0 = CompileClock::now();
  auto result = std::forward<Work>(work)();
  ms = milliseconds_since(t0);
  return result;
}

// The braces fill ClassMap by position, so the order of the three moved vectors matters.
ClassMap class_map_of(stages::StatePartition partition) {
  return ClassMap{std::move(partition.class_by_state), std::move(partition.members),
                  std::move(partition.representatives)};
}

// Keeps the matches together with the state and token maps built with them, so the later reconcile
// knows which id spaces they speak.
StaticCompileStages::PossibleMatchResult possible_match_result(constraint_possible_matches::PmVocabResult built) {
  StaticCompileStages::PossibleMatchResult out;
  out.artifact.id_map.states = class_map_of(std::move(built.state_partition));
  out.artifact.id_map.tokens = class_map_of(std::move(built.token_partition));
  out.artifact.possible_matches = std::move(built.possible_matches);
  out.vocab_equiv_ms = built.vocab_equiv_ms;
  out.collect_ms = built.collect_ms;
  out.materialize_ms = built.materialize_ms;
  return out;
}

}  // namespace

// Builds a two-state automaton that takes one step per special token. For token 5 with terminal 9
// and token 8 with terminal 10, the internal ids are 0 and 1, and the edge for terminal 10 carries
// state class 0 with token 1. Without special tokens there is no family.
std::optional<MappedArtifact> special_token_family(const grammar::GrammarDef& grammar, std::uint32_t lexer_states) {
  const std::vector<SpecialTokenTerminal> pairs = special_token_terminals(grammar);
  if (pairs.empty()) return std::nullopt;
  std::vector<std::uint32_t> tokens;
  for (const SpecialTokenTerminal& p : pairs) tokens.push_back(p.token_id);
  // std::unique removes only neighbouring duplicates, so it depends on the sorted order. So do
  // tokens.back() as the largest id and the binary search below.
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());  // pairs are sorted by token id

  MappedArtifact family;
  ClassMap& token_map = family.id_map.tokens;
  // Sized to the largest id plus one; the ids between special tokens stay UNMAPPED. The addition
  // is done in size_t so that it cannot wrap at 32 bits.
  token_map.original_to_internal.assign(std::size_t{tokens.back()} + 1, UNMAPPED);
  for (std::uint32_t k = 0; k < tokens.size(); ++k) {
    token_map.original_to_internal[tokens[k]] = k;
    token_map.internal_to_originals.push_back({tokens[k]});
    token_map.representatives.push_back(tokens[k]);
  }
  ClassMap& state_map = family.id_map.states;
  // At least one slot is made, so the write to index 0 below is valid even with zero lexer states.
  // Only lexer state 0 is mapped; the others stay UNMAPPED.
  state_map.original_to_internal.assign(std::max<std::uint32_t>(lexer_states, 1), UNMAPPED);
  state_map.original_to_internal[0] = 0;
  state_map.internal_to_originals = {{0}};
  state_map.representatives = {0};

  automata::Dwa dwa;
  dwa.states.resize(2);
  dwa.start_state = 0;
  // The accepting state adds no restriction of its own; the weights on the edges carry it.
  dwa.states[1].final_weight = ds::full_weight();
  for (const SpecialTokenTerminal& p : pairs) {
    // The search finds an exact match, since tokens was filled from these same pairs.
    const auto internal = static_cast<std::uint32_t>(std::lower_bound(tokens.begin(), tokens.end(), p.token_id) -
                                                     tokens.begin());
    dwa.states[0].transitions.insert_or_assign(
        p.terminal_id, automata::WeightedTarget{1, ds::weight_from_tsid_token_map(0, 0, ds::RangeSet::single(internal))});
  }
  family.automaton = idmap::terminal_automaton_from_dwa(std::move(dwa));
  return family;
}

StaticCompileStages::TokenizerRecord StaticCompileStages::build_tokenizer() {
  const CompileClock::time_point t0 = CompileClock::now();
  automata::lexer::Tokenizer tokenizer = pipeline::build_tokenizer(grammar);
  const double construct_ms = milliseconds_since(t0);
  const CompileClock::time_point t1 = CompileClock::now();
  // Must run before the tokenizer is moved behind a pointer to const below, after which it can no
  // longer be changed. build_ms covers both this step and the construction.
  automata::lexer::init_tokenizer(tokenizer);
  if (platform::setting_present_fresh("QUARVEL_PROFILE_TOKENIZER_TIMING")) {
    platform::profile_line("tokenizer", "construction_vs_isolation construct_ms=" + platform::format_ms(construct_ms) +
                                            " isolate_ms=" + platform::format_ms(milliseconds_since(t1)) +
                                            " total_ms=" + platform::format_ms(milliseconds_since(t0)));
  }
  TokenizerRecord record{std::make_shared<const automata::lexer::Tokenizer>(std::move(tokenizer)), 0};
  record.build_ms = milliseconds_since(t0);
  return record;
}

StaticCompileStages::AnalysisStart StaticCompileStages::analyze() {
  AnalysisStart start;
  start.grammar = timed(start.analyze_ms, [&] { return std::make_shared<const glr::AnalyzedGrammar>(glr::analyze_grammar(grammar)); });
  // Runs outside the timed call, so analyze_ms measures the analysis alone. A grammar that fails
  // here never reaches the table build.
  require_grammar_preconditions(*start.grammar);
  return start;
}

StaticCompileStages::AnalysisRecord StaticCompileStages::finish_analysis(AnalysisStart&& s) {
  AnalysisRecord record{std::move(s.grammar), nullptr, s.analyze_ms, 0};
  // Reads the grammar through record, because the handle in s has just been moved away.
  record.disallowed_follows = timed(record.disallowed_follows_ms, [&] {
    return std::make_shared<const idmap::DisallowedFollows>(idmap::disallowed_follows_from_follow_sets(
        idmap::compute_terminal_follow_sets(*record.grammar), record.grammar->num_terminals));
  });
  return record;
}

StaticCompileStages::PossibleMatchResult StaticCompileStages::possible_matches_standalone(
    const SharedTokenizer& tokenizer) {
  // The default mode computes no possible match: the mask road collects
  // them at run time over the record's caches.
  return possible_match_result(constraint_possible_matches::pm_vocab_default_mode(*tokenizer, *vocab));
}

StaticCompileStages::FlatGlobalRecord StaticCompileStages::flat_global(const SharedTokenizer& tokenizer, bool) {
  FlatGlobalRecord record;
  record.tokenizer = tokenizer;
  record.dense = timed(record.dense_ms, [&] {
    return std::make_shared<const std::vector<std::uint32_t>>(idmap::l1::build_dense_transition_table(tokenizer->dfa()));
  });
  // Created empty here; possible_matches_flat asks it for the byte classes through get_or_init.
  record.byte_classes = std::make_shared<LexerTableByteClassesSlot>();
  record.equivalence =
      timed(record.equivalence_ms, [&] { return run_global_max_length_equivalence(*tokenizer, *vocab); });
  return record;
}

// Uses the dense table and the byte-class slot made by flat_global, so the two steps work from the
// same lexer data.
StaticCompileStages::PossibleMatchResult StaticCompileStages::possible_matches_flat(
    const FlatPossibleMatchInputs& inputs) {
  const idmap::l2p::equivalence_analysis::ByteClasses& classes =
      inputs.byte_classes->get_or_init(inputs.tokenizer->dfa(), inputs.dense).byte_class;
  return possible_match_result(constraint_possible_matches::pm_vocab_equiv(
      *inputs.tokenizer, *vocab, std::span<const std::uint8_t>(classes.class_of_byte)));
}

StaticCompileStages::TableHandle StaticCompileStages::glr_table(const SharedGrammar& analyzed) {
  TableHandle handle;
  handle.table = timed(handle.build_ms, [&] {
    return std::make_shared<const glr::GLRTable>(
        glr::glr_table(*analyzed, static_cast<std::uint8_t>(table_variant), compile_arena_of_caller()));
  });
  // Checked after the build, so the table is complete and timed before the compile stops.
  if (platform::setting_present_fresh("QUARVEL_STOP_AFTER_GLR_TABLE")) {
    internal_stop("[quarvel] stopped after GLR table build by QUARVEL_STOP_AFTER_GLR_TABLE");
  }
  return handle;
}

StaticCompileStages::ColoringRecord StaticCompileStages::terminal_coloring(const TableHandle& table) {
  ColoringRecord record;
  record.coloring = timed(record.ms, [&] { return idmap::compute_terminal_coloring(*table.table); });
  return record;
}

StaticCompileStages::TemplatesRecord StaticCompileStages::templates(const TableHandle& table,
                                                                    const SharedGrammar& analyzed) {
  // Carries the table, the grammar and the table's build time along with the templates, so
  // final_compile needs no separate table input.
  TemplatesRecord record{table.table, analyzed, {}, table.build_ms, 0};
  record.templates =
      timed(record.templates_ms, [&] { return stages::templates_task(*table.table, analyzed->num_terminals); });
  return record;
}

StaticCompileStages::ClassificationRecord StaticCompileStages::classify(ClassifyInputs&& inputs) {
  ClassificationRecord record{std::make_shared<idmap::ClassificationByteSetsCell>(), 0};
  const CompileClock::time_point t0 = CompileClock::now();
  // The returned value is ignored on purpose: the point is to fill the cell, which terminal_dwa
  // then passes to the id map stage.
  record.cell->get_or_init(inputs.tokenizer->dfa(), inputs.grammar->num_terminals);
  record.ms = milliseconds_since(t0);
  return record;
}

// Joins five earlier results, runs the id map stage and adds the special-token family. A missing
// coloring counts as zero time and is replaced by the identity coloring, so the stage receives a
// coloring either way.
StaticCompileStages::TerminalStageRecord StaticCompileStages::terminal_dwa(
    TokenizerRecord&& tokenizer, AnalysisRecord&& analysis, FlatGlobalRecord&& flat_global,
    ClassificationRecord&& classification, std::optional<ColoringRecord>&& coloring) {
  TerminalStageRecord record;
  record.times.tokenizer_build_ms = tokenizer.build_ms;
  record.times.analyze_ms = analysis.analyze_ms;
  record.times.disallowed_follows_ms = analysis.disallowed_follows_ms;
  record.times.classify_ms = classification.ms;
  record.times.coloring_ms = coloring ? coloring->ms : 0;

  idmap::IdMapStageInputs inputs;
  inputs.tokenizer = tokenizer.tokenizer;
  inputs.coloring = std::make_shared<const idmap::TerminalColoring>(
      coloring ? std::move(coloring->coloring) : idmap::identity_terminal_coloring(analysis.grammar->num_terminals));
  inputs.coloring_enabled = coloring_enabled;
  inputs.ignore_terminal = grammar.ignore_terminal;
  inputs.grammar = analysis.grammar;
  inputs.disallowed_follows = analysis.disallowed_follows;
  inputs.lexer_transitions = flat_global.dense;
  inputs.classification = classification.cell;
  // Moves the partition out of flat_global, which must not be read for it afterwards.
  inputs.global_partition = std::make_shared<const stages::StatePartition>(std::move(flat_global.equivalence.partition));
  idmap::IdMapStageResult stage = idmap::build_id_map_and_terminal_dwa(std::move(inputs), *vocab);
  // The stage reports its times by position, so these five indices must stay in step with the
  // order it fills them.
  record.times.id_map_ms = stage.timings[0];
  record.times.terminal_dwa_ms = stage.timings[1];
  record.times.compact_ms = stage.timings[2];
  record.times.split_total_ms = stage.timings[3];
  record.times.global_merge_ms = stage.timings[4];

  double special_ms = 0;
  std::optional<MappedArtifact> special =
      timed(special_ms, [&] { return special_token_family(grammar, tokenizer.tokenizer->dfa().state_count()); });
  // Added after the stage's own time has been stored above; the other way round, that assignment
  // would wipe it out.
  record.times.terminal_dwa_ms += special_ms;
  // The order is fixed: L1, L2P, special tokens. final_compile passes the slots to the run
  // collapse by index. The last slot is empty when the grammar has no special tokens.
  record.families = {std::move(stage.l1_family), std::move(stage.l2p_family), std::move(special)};
  // Moved only now, because the special-token family above still reads the lexer's state count
  // through this handle.
  record.tokenizer = std::move(tokenizer.tokenizer);
  record.grammar = std::move(analysis.grammar);
  return record;
}

// Merges the two remaining branches of the graph, collapses terminal runs and, depending on the
// mode, builds the parser DWAs or leaves that to the finishing sequence.
StaticCompileStages::CompileResult StaticCompileStages::final_compile(TerminalStageRecord&& terminal_stage,
                                                                      TemplatesRecord&& templates) {
  CompileResult result;
  // Copied as a whole before the table and template times are set; copying later would overwrite
  // them.
  result.times = terminal_stage.times;
  result.times.glr_table_ms = templates.glr_table_ms;
  result.times.templates_ms = templates.templates_ms;
  result.families = std::move(terminal_stage.families);
  // First, so that the L2P parser DWA below (or in the finishing sequence)
  // is built from the collapsed terminal automaton.
  timed(result.times.terminal_run_collapse_ms, [&] {
    return terminal_run_collapse::collapse_certified_terminal_runs(
        result.families[0], result.families[1], result.families[2], *templates.table, *templates.grammar,
        templates.templates.dfas, *vocab);
  });
  // Takes only the commit templates. The dfas stay behind, since the parser build below reads them
  // or the other branch moves them into the result.
  result.commit_templates = std::move(templates.templates.commit_templates);
  if (parser_dwas_built_in_graph(mode)) {
    // This and the finish value are offsets from the shared start, which place the build on the
    // compile's timeline; parser_dwa_ms is its duration.
    result.parser_dwa_started_ms = milliseconds_since(start);
    result.parser = timed(result.times.parser_dwa_ms, [&] {
      return build_family_parser_dwas(result.families,
                                      {*templates.table, templates.grammar->num_terminals, templates.templates.dfas,
                                       *terminal_stage.tokenizer, *vocab});
    });
    result.parser_dwa_finished_ms = milliseconds_since(start);
  } else {
    // The parser DWAs are still to be built in these modes, so the template DFAs must survive in
    // the result.
    result.templates = std::move(templates.templates.dfas);
  }
  // The handles are moved out only after the parser build, which dereferences the tokenizer, table
  // and grammar; moving them earlier would leave it null pointers.
  result.tokenizer = std::move(terminal_stage.tokenizer);
  result.analyzed_grammar = std::move(terminal_stage.grammar);
  // Drops this record's share of the grammar; the result holds the handle that came through the
  // terminal stage.
  templates.grammar.reset();
  result.table = std::move(templates.table);
  return result;
}

}  // namespace quarvel::compiler::pipeline
