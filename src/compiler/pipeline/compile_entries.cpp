/*
 * Carries a grammar through transformation, the compile task graph and the finishing sequence to a
 * constraint record. Whether the empty text is admitted is decided on the grammar before it is
 * transformed, and the answer travels along to the table. The work after the transform runs on the
 * compile pool, where run_compile_dag gathers the artifacts and passes them to the caller's
 * assembler. Timings and counts collect in a CompileProfile that travels with the record. The
 * driver at the end offers the same paths as callbacks.
 */
#include "compiler/pipeline/compile_entries.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/grammar/grammar_transform.hpp"
#include "compiler/pipeline/active_compile.hpp"
#include "compiler/pipeline/dynamic_compile.hpp"
#include "compiler/pipeline/empty_text.hpp"
#include "compiler/pipeline/compile_profile.hpp"
#include "compiler/pipeline/compile_task_graph.hpp"
#include "compiler/pipeline/env_flag.hpp"
#include "compiler/pipeline/finishing_sequence.hpp"
#include "compiler/pipeline/static_compile_stages.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using Clock = CompileClock;
using Stages = StaticCompileStages;

// Takes the object out of a handle that the caller has proved it alone holds.
template <class T>
T take_sole(std::shared_ptr<const T>& handle) {
  // The const cast is what makes this a move: std::move on a const object would fall back to a
  // copy. Any other holder of the handle would be left looking at a moved-from object.
  T value = std::move(*std::const_pointer_cast<T>(handle));
  handle.reset();
  return value;
}

// Fills the entries known once finishing is done. run_compile_dag sets entries 25, 31 and 32
// itself, since those steps end later, and prepare_and_compile adds the preparation and total
// times.
void fill_profile(CompileProfile& p, const Stages::CompileResult& r, const Stages::PossibleMatchResult& pm,
                  const CompileDagTimes& times, const FinishedArtifacts& finished, std::uint32_t lexer_states,
                  std::uint64_t lexer_transitions) {
  const Stages::StageTimes& t = r.times;
  p.set_duration(1, t.tokenizer_build_ms);
  p.set_count(2, lexer_states);
  p.set_count(3, lexer_transitions);
  p.set_duration(4, t.analyze_ms);
  p.set_duration(5, t.glr_table_ms);
  p.set_duration(6, t.coloring_ms);
  p.set_duration(7, t.disallowed_follows_ms);
  // The latest of three readiness times, not their sum: 40, 55 and 90 ms give 90.
  p.set_duration(8, std::max({times.tokenizer_ready_ms, times.analysis_ready_ms, times.glr_ready_ms}));
  p.set_duration(9, t.classify_ms);
  p.set_duration(10, t.id_map_ms);
  p.set_duration(11, t.terminal_dwa_ms);
  p.set_duration(12, t.templates_ms);
  p.set_duration(13, t.compact_ms + finished.compact_ms);
  p.set_duration(14, t.split_total_ms);
  p.set_duration(15, t.global_merge_ms);
  p.set_duration(16, pm.vocab_equiv_ms);
  p.set_duration(17, pm.collect_ms);
  p.set_duration(18, pm.materialize_ms);
  p.set_duration(19, finished.shared_id_reconcile_ms);
  // Sums the four entries set just above, so it is added work and not a measured interval.
  p.set_duration(20, pm.vocab_equiv_ms + pm.collect_ms + pm.materialize_ms + finished.shared_id_reconcile_ms);
  const InternedRangeStatistics& s = finished.statistics;
  p.set_count(21, s.terminal_dwa_before_pm_reconcile);
  p.set_count(22, s.possible_matches_before_pm_reconcile);
  p.set_count(23, s.terminal_pm_joint_before_reconcile);
  p.set_count(24, s.terminal_pm_joint);
  p.set_duration(26, t.terminal_run_collapse_ms);
  p.set_duration(27, finished.parser_dwa_ms);
  p.set_count(28, s.parser_dwa);
  p.set_count(29, s.possible_matches);
  p.set_count(30, s.parser_pm_joint);
}

}  // namespace

// Picks one representative byte string for each internal token: that of the first member the
// vocabulary has bytes for. If internal token 2 stands for {9, 4} and only 4 has bytes, entry 2
// gets those of 4. An internal token with no such member gets no entry, so the map may have gaps.
absl::btree_map<std::uint32_t, std::string> internal_token_bytes(
    const std::vector<std::vector<std::uint32_t>>& internal_token_to_tokens, const ds::Vocab& vocab) {
  absl::btree_map<std::uint32_t, std::string> out;
  for (std::size_t i = 0; i < internal_token_to_tokens.size(); ++i) {
    for (std::uint32_t member : internal_token_to_tokens[i]) {
      if (const std::string* bytes = vocab.token_bytes(member)) {
        out.emplace(static_cast<std::uint32_t>(i), *bytes);
        break;
      }
    }
  }
  return out;
}

CompiledConstraint run_compile_dag(const grammar::GrammarDef& grammar, std::shared_ptr<const ds::Vocab> full_vocab,
                                   glr::TableConstruction table_variant, const StaticRecordAssembler& assemble,
                                   bool admits_empty) {
  const Clock::time_point graph_start = Clock::now();
  std::shared_ptr<const ds::Vocab> vocab = text_vocab(grammar, std::move(full_vocab));
  // Read once and passed to both the task graph and the finishing sequence, so the two can't
  // disagree if the setting changes during a compile.
  const DwaPmMode mode = read_dwa_pm_mode();
  TaskGraphOptions options;
  options.terminal_coloring = env_flag("QUARVEL_TERMINAL_COLORING");
  options.eager_possible_matches = env_flag("QUARVEL_EAGER_POSSIBLE_MATCHES");
  Stages stages{grammar, vocab, table_variant, mode, options.terminal_coloring, graph_start};
  TaskGraphOutcome<Stages> outcome = run_compile_task_graph(stages, options);
  Stages::CompileResult& result = outcome.result;

  // The graph has returned by now, and these three are taken out as plain values because the table
  // may still be altered and both it and the tokenizer are moved into the artifacts.
  automata::lexer::Tokenizer tokenizer = take_sole(result.tokenizer);
  glr::AnalyzedGrammar analyzed = take_sole(result.analyzed_grammar);
  glr::GLRTable table = take_sole(result.table);
  // Copied over before finishing starts, because the callback given to the finishing sequence
  // prints `outcome.times`.
  outcome.times.parser_dwa_started_ms = result.parser_dwa_started_ms;
  outcome.times.parser_dwa_finished_ms = result.parser_dwa_finished_ms;

  FinishingInputs finishing{std::move(result.families),
                            std::move(result.parser),
                            std::move(result.templates),
                            std::move(outcome.possible_matches.artifact),
                            table,
                            analyzed.num_terminals,
                            tokenizer,
                            *vocab,
                            result.times.parser_dwa_ms};
  FinishedArtifacts finished = run_finishing_sequence(std::move(finishing), mode, [&] {
    print_compile_dag_line(outcome.times, options.terminal_coloring, parser_dwas_built_in_graph(mode));
  });

  CompiledConstraint compiled;
  const automata::lexer::DFA& dfa = tokenizer.dfa();
  // Must come before the tokenizer is moved into the artifacts, as the state and transition counts
  // are read from its DFA.
  fill_profile(compiled.profile, result, outcome.possible_matches, outcome.times, finished, dfa.state_count(),
               dfa.transition_count());

  StaticCompileArtifacts artifacts;
  IdMap& id_map = finished.parser.id_map;
  const Clock::time_point bytes_start = Clock::now();
  // Reads the token groups and the vocabulary while they are still in place; both are moved into
  // the artifacts further down.
  artifacts.internal_token_bytes = internal_token_bytes(id_map.tokens.internal_to_originals, *vocab);
  compiled.profile.set_duration(25, milliseconds_since(bytes_start));
  const Clock::time_point finalize_start = Clock::now();
  artifacts.parser_dwa = std::move(finished.parser.parser_dwa);
  artifacts.parser_top_accept = std::move(finished.parser.parser_top_accept);
  artifacts.terminal_display_names = analyzed.terminal_names;
  // Last, so that every artifact above is made from the table as built; only
  // the completion of a fresh state reads the cell it adds.
  if (admits_empty) accept_empty_text(table);
  artifacts.table = std::move(table);
  artifacts.tokenizer = std::move(tokenizer);
  artifacts.ignore_terminal = grammar.ignore_terminal;
  artifacts.special_token_terminals = special_token_terminals(grammar);
  artifacts.possible_matches = std::move(finished.possible_matches);
  artifacts.state_to_internal_tsid = std::move(id_map.states.original_to_internal);
  artifacts.internal_tsid_to_states = std::move(id_map.states.internal_to_originals);
  artifacts.original_token_to_internal = std::move(id_map.tokens.original_to_internal);
  artifacts.internal_token_to_tokens = std::move(id_map.tokens.internal_to_originals);
  artifacts.vocab = std::move(vocab);
  artifacts.commit_templates = std::move(result.commit_templates);
  // Leaves exactly one entry per terminal of the analyzed grammar: a shorter list is filled up
  // with default entries, a longer one is cut.
  artifacts.commit_templates.resize(analyzed.num_terminals);
  compiled.record = assemble(std::move(artifacts));
  // Taken after `assemble` returns, so this entry includes building the record as well as moving
  // the artifacts.
  compiled.profile.set_duration(31, milliseconds_since(finalize_start));
  compiled.profile.set_duration(32, milliseconds_since(graph_start));
  return compiled;
}

// The job borrows this function's parameters by reference, which holds because the call comes back
// only with the job's result. It also moves the vocabulary out, so it can run only once.
CompiledConstraint run_in_compile_pool(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                       glr::TableConstruction table_variant, const StaticRecordAssembler& assemble,
                                       bool admits_empty) {
  return run_counted_on_compile_pool(
      [&] { return run_compile_dag(grammar, std::move(vocab), table_variant, assemble, admits_empty); });
}

CompiledConstraint prepare_and_compile(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                       glr::TableConstruction table_variant, const StaticRecordAssembler& assemble) {
  const Clock::time_point run_start = Clock::now();
  const Clock::time_point prepare_start = Clock::now();
  // Has to be asked here, since the next statement moves the grammar away and only the transformed
  // one remains.
  const bool admits_empty = admits_empty_text(grammar);
  grammar::GrammarDef transformed = grammar_transforms::grammar_transform(std::move(grammar));
  const double prepare_ms = milliseconds_since(prepare_start);
  CompiledConstraint compiled =
      run_in_compile_pool(std::move(transformed), std::move(vocab), table_variant, assemble, admits_empty);
  // Set only now because the profile is created inside the compile and comes back with its result.
  compiled.profile.set_duration(profile_entry::prepare_ms, prepare_ms);
  compiled.profile.set_duration(profile_entry::total_ms, milliseconds_since(run_start));
  return compiled;
}

// Both branches ask about the empty text, transform and compile in the same order; the summary
// branch goes through prepare_and_compile to get the timings it prints.
ConstraintRecord compile_grammar_def(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                     glr::TableConstruction table_variant, const StaticRecordAssembler& assemble) {
  if (env_flag("QUARVEL_PROFILE_COMPILE_SUMMARY")) {
    CompiledConstraint compiled = prepare_and_compile(std::move(grammar), std::move(vocab), table_variant, assemble);
    print_compile_summary(std::nullopt, std::nullopt, compiled.profile);
    // The explicit move is needed because a member of a local variable isn't moved implicitly on
    // return; without it the record would be copied.
    return std::move(compiled.record);
  }
  const bool admits_empty = admits_empty_text(grammar);
  grammar::GrammarDef transformed = grammar_transforms::grammar_transform(std::move(grammar));
  return run_in_compile_pool(std::move(transformed), std::move(vocab), table_variant, assemble, admits_empty).record;
}

// Fixes the table construction variant, so callers of this entry can't choose one.
ConstraintRecord run_compile_in_ti_pool(grammar::GrammarDef grammar, std::shared_ptr<const ds::Vocab> vocab,
                                        const StaticRecordAssembler& assemble) {
  // The grammar and the vocabulary are moved out on the first call, so this closure must not be
  // run twice.
  auto compile = [&] {
    return compile_grammar_def(std::move(grammar), std::move(vocab), glr::TableConstruction::ExperimentalCoreMerged,
                               assemble);
  };
  return run_whole_compile(compile);
}

// Returns null when the setting is absent or zero, and also when there is no pool to hand out. The
// setting is read afresh, so a change takes effect at the next call. When a pool is returned, its
// keepalive has been started.
WorkerPool* ti_pool_for_whole_compile() {
  if (!set_and_not_zero(platform::read_setting_fresh("QUARVEL_TI_PARALLEL_WHOLE_COMPILE"))) return nullptr;
  WorkerPool* ti = ti_pool();
  if (ti) start_ti_keepalive(*ti);
  return ti;
}

compiler::pipeline::CompileDriver static_compile_driver(StaticRecordAssembler assemble) {
  compiler::pipeline::CompileDriver driver;
  // Each closure that compiles holds its own copy of the assembler, so the driver doesn't depend
  // on the argument staying alive.
  driver.prepare_and_compile = [assemble](grammar::GrammarDef g, std::shared_ptr<const ds::Vocab> vocab,
                                          glr::TableConstruction tv) {
    CompiledConstraint compiled = prepare_and_compile(std::move(g), std::move(vocab), tv, assemble);
    // The profile goes into a shared handle next to the record, so a caller can keep it and hand
    // it to print_compile_summary later.
    return compiler::pipeline::CompileDriver::Prepared{
        std::move(compiled.record), std::make_shared<const CompileProfile>(std::move(compiled.profile))};
  };
  driver.print_compile_summary = [](std::string_view source, bool has_import_ms, double import_ms,
                                    const compiler::pipeline::CompileDriver::Timings& timings) {
    // The cast is unchecked: the handle must be one that this driver's prepare_and_compile
    // produced. A null handle stops with an internal error on the next line.
    const auto* profile = static_cast<const CompileProfile*>(timings.get());
    if (profile == nullptr) internal_stop("compile summary without a compile profile");
    // The flag decides whether an import time is reported at all; when it is false, the value of
    // import_ms is ignored.
    print_compile_summary(source, has_import_ms ? std::optional<double>(import_ms) : std::nullopt, *profile);
  };
  driver.compile_grammar_def = [assemble](grammar::GrammarDef g, std::shared_ptr<const ds::Vocab> vocab,
                                          glr::TableConstruction tv) {
    return compile_grammar_def(std::move(g), std::move(vocab), tv, assemble);
  };
  return driver;
}

}  // namespace quarvel::compiler::pipeline
