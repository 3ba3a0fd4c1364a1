// The compile task graph: the stages of a static compile as a dataflow graph
// of tasks inside one scope of the work-stealing pool.
//
// No task polls or waits for another. A task is launched at the moment its
// last input exists, either by the task that produced that input or by a
// join that sees its inputs complete:
//   tokenizer ──┬─ possible matches (standalone form, eager switch off)
//               └─ flat global ── possible matches (flat-table form, eager on)
//   analysis ──── GLR table ──┬─ colouring (colouring switch on)
//                             └─ templates
//   classify_join(tokenizer, analysis) ── classify
//   terminal_dwa_join(tokenizer, analysis, flat global, classify[, colouring])
//                                      ── terminal DWA
//   parser_join(templates, terminal DWA) ── final
// Results move from their producer into one of four shared states (terminal
// join, parser join, compile result, possible matches), each behind its own
// mutex; no thread holds two of them, and none is held while a task
// computes or is launched. A join sets its launched flag under the lock, so
// each joined task is launched exactly once whatever order the producers
// finish in. A state whose lock holder stopped is poisoned and every later
// use stops with the state's message.
//
// A stop inside a task ends that task only: tasks already launched run on,
// the tasks it would have fed are never launched, and once the scope has
// ended the first stop is raised again on the caller's thread. Afterwards
// the graph takes the two final results and checks that it holds the only
// references to the shared tokenizer, analysed grammar and table.
//
// The graph also notes, in milliseconds since its start, when each task's
// result was ready or its work started and finished (`CompileDagTimes`);
// each time is written by the one task it describes and read only after the
// scope has ended. The parser DWA times belong to the final stage and are
// filled in by the caller, which prints the "compile_dag" profile line.
//
// The stage bodies come from `Stages` (below), so that the real stages and
// the stand-ins of the tests run on the same graph; `Scope` is the pool scope
// (`TbbTaskScope` in a compile). Caller: `run_compile_dag`.
//
// `Stages` supplies the record types TokenizerRecord, AnalysisStart,
// AnalysisRecord, FlatGlobalRecord, ColoringRecord, ClassificationRecord,
// TerminalStageRecord, TemplatesRecord, CompileResult, PossibleMatchResult
// and these members (shared handles are reference-counted copies):
//   build_tokenizer() -> TokenizerRecord;      tokenizer_of(rec) -> handle
//   analyze() -> AnalysisStart (analysis and preconditions)
//   analyzed_grammar_of(start) -> handle
//   finish_analysis(AnalysisStart&&) -> AnalysisRecord (follow sets)
//   possible_matches_standalone(tokenizer) -> PossibleMatchResult
//   flat_global(tokenizer, eager) -> FlatGlobalRecord
//   flat_possible_match_inputs(rec) -> inputs
//   possible_matches_flat(inputs) -> PossibleMatchResult
//   glr_table(grammar) -> table handle
//   terminal_coloring(table) -> ColoringRecord
//   templates(table, grammar) -> TemplatesRecord
//   classify_inputs(tokenizer rec, analysis rec) -> inputs
//   classify(inputs) -> ClassificationRecord
//   terminal_dwa(TokenizerRecord&&, AnalysisRecord&&, FlatGlobalRecord&&,
//                ClassificationRecord&&, std::optional<ColoringRecord>&&)
//       -> TerminalStageRecord
//   final_compile(TerminalStageRecord&&, TemplatesRecord&&) -> CompileResult
// CompileResult has the members `tokenizer`, `analyzed_grammar`, `table`
// (shared handles with `use_count()`).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <tbb/task_group.h>

#include "compiler/pipeline/compile_profile.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace quarvel::compiler::pipeline {

struct TaskGraphOptions {
  bool terminal_coloring = false;       // QUARVEL_TERMINAL_COLORING
  bool eager_possible_matches = false;  // QUARVEL_EAGER_POSSIBLE_MATCHES
};

// Milliseconds since the graph start at the named moment of each task,
// in the key order of the "compile_dag" line.
struct CompileDagTimes {
  double tokenizer_ready_ms = 0;
  double analysis_ready_ms = 0;
  double glr_ready_ms = 0;
  double flat_global_started_ms = 0;
  double flat_global_finished_ms = 0;
  double classify_started_ms = 0;
  double classify_finished_ms = 0;
  double templates_started_ms = 0;
  double templates_finished_ms = 0;
  double terminal_dwa_started_ms = 0;
  double terminal_dwa_finished_ms = 0;
  double possible_matches_started_ms = 0;
  double possible_matches_finished_ms = 0;
  double parser_dwa_started_ms = 0;  // filled by the caller
  double parser_dwa_finished_ms = 0;  // filled by the caller
};

// How long the possible matches and the parser DWAs ran at the same time
// (0 when they did not overlap).
double possible_matches_parser_overlap_ms(const CompileDagTimes& times);
// The text of the "compile_dag" line after its tag.
std::string format_compile_dag_line(const CompileDagTimes& times, bool terminal_coloring);
// Prints the line when `QUARVEL_PROFILE_COMPILE_SUMMARY` is on and the
// parser DWAs were built inside the graph (it times them); at most once
// per compile, by `run_compile_dag`.
void print_compile_dag_line(const CompileDagTimes& times, bool terminal_coloring,
                            bool parser_dwas_built_in_graph);

template <class Stages>
struct TaskGraphOutcome {
  typename Stages::CompileResult result;
  typename Stages::PossibleMatchResult possible_matches;
  CompileDagTimes times;
};

// The pool scope of a compile: tasks run on the current arena; `wait` runs
// tasks of the scope on the waiting thread until all have finished.
class TbbTaskScope {
 public:
  void run(std::function<void()> task) { group_.run(std::move(task)); }
  void wait() { platform::wait_all(group_); }

 private:
  tbb::task_group group_;
};

// A value behind a mutex that is poisoned when a holder stops while holding.
template <class T>
class PoisonableState {
 public:
  explicit PoisonableState(const char* poison_message) : poison_message_(poison_message) {}

  // `poisoned_message` replaces the state's own message for this use.
  template <class F>
  decltype(auto) with_lock(F&& f, const char* poisoned_message = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) internal_stop(poisoned_message != nullptr ? poisoned_message : poison_message_);
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  const char* poison_message_;
  T value_{};
};

template <class Stages, class Scope = TbbTaskScope>
class CompileTaskGraph {
 public:
  using TokenizerRecord = typename Stages::TokenizerRecord;
  using AnalysisRecord = typename Stages::AnalysisRecord;
  using FlatGlobalRecord = typename Stages::FlatGlobalRecord;
  using ColoringRecord = typename Stages::ColoringRecord;
  using ClassificationRecord = typename Stages::ClassificationRecord;
  using TerminalStageRecord = typename Stages::TerminalStageRecord;
  using TemplatesRecord = typename Stages::TemplatesRecord;
  using CompileResult = typename Stages::CompileResult;
  using PossibleMatchResult = typename Stages::PossibleMatchResult;

  CompileTaskGraph(Stages& stages, Scope& scope, TaskGraphOptions options)
      : stages_(stages), scope_(scope), options_(options) {}

  // Runs the graph to its end and hands over the two final results.
  TaskGraphOutcome<Stages> run() {
    start_ = CompileClock::now();
    scope_.run([this] { guarded([this] { tokenizer_task(); }); });
    scope_.run([this] { guarded([this] { analysis_task(); }); });
    scope_.wait();
    if (first_stop_) std::rethrow_exception(first_stop_);

    auto possible_matches = possible_match_slot_.with_lock([](std::optional<PossibleMatchResult>& slot) {
      return std::exchange(slot, std::nullopt);
    });
    auto result = final_result_slot_.with_lock(
        [](std::optional<CompileResult>& slot) { return std::exchange(slot, std::nullopt); },
        "compile DAG result slot poisoned");
    if (!possible_matches) internal_stop("possible-matches task did not complete");
    if (!result) internal_stop("compile DAG did not produce a result");
    if (result->tokenizer.use_count() != 1) internal_stop("tokenizer references outlived compile DAG");
    if (result->analyzed_grammar.use_count() != 1) {
      internal_stop("analyzed grammar references outlived compile DAG");
    }
    if (result->table.use_count() != 1) internal_stop("GLR table references outlived compile DAG");
    return TaskGraphOutcome<Stages>{std::move(*result), std::move(*possible_matches), times_};
  }

 private:
  struct TerminalJoinState {
    std::optional<ClassificationRecord> classification;
    std::optional<FlatGlobalRecord> flat_global;
    std::optional<ColoringRecord> coloring;
    std::optional<TokenizerRecord> tokenizer;
    std::optional<AnalysisRecord> analysis;
    bool classify_launched = false;
    bool terminal_dwa_launched = false;
  };
  struct ParserJoinState {
    std::optional<TerminalStageRecord> terminal_stage;
    std::optional<TemplatesRecord> templates;
    bool final_launched = false;
  };

  // Every task body runs under this: a stop ends the task, and the first
  // one is kept for the caller.
  template <class Body>
  void guarded(Body&& body) {
    try {
      body();
    } catch (...) {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      if (!first_stop_) first_stop_ = std::current_exception();
    }
  }

  template <class Body>
  void launch(Body body) {
    scope_.run([this, body = std::move(body)]() mutable { guarded(body); });
  }

  double now_ms() const { return milliseconds_since(start_); }

  // Runs `work`, noting when it started and finished.
  template <class Work>
  auto timed(double& started, double& finished, Work&& work) {
    started = now_ms();
    auto result = std::forward<Work>(work)();
    finished = now_ms();
    return result;
  }

  template <class Store>
  void store_terminal(Store&& store) {
    terminal_join_.with_lock([&](TerminalJoinState& s) { store(s); });
  }

  void tokenizer_task() {
    TokenizerRecord record = stages_.build_tokenizer();
    times_.tokenizer_ready_ms = now_ms();
    auto tokenizer = stages_.tokenizer_of(record);
    if (!options_.eager_possible_matches) {
      launch([this, tokenizer] {
        store_possible_matches(timed(times_.possible_matches_started_ms, times_.possible_matches_finished_ms,
                                     [&] { return stages_.possible_matches_standalone(tokenizer); }));
      });
    }
    launch([this, tokenizer] { flat_global_task(tokenizer); });
    store_terminal([&](TerminalJoinState& s) { s.tokenizer = std::move(record); });
    classify_join();
    terminal_dwa_join();
  }

  void analysis_task() {
    auto start = stages_.analyze();
    auto grammar = stages_.analyzed_grammar_of(start);
    launch([this, grammar] { glr_table_task(grammar); });
    AnalysisRecord record = stages_.finish_analysis(std::move(start));
    times_.analysis_ready_ms = now_ms();
    store_terminal([&](TerminalJoinState& s) { s.analysis = std::move(record); });
    classify_join();
    terminal_dwa_join();
  }

  template <class Tokenizer>
  void flat_global_task(const Tokenizer& tokenizer) {
    times_.flat_global_started_ms = now_ms();
    FlatGlobalRecord record = stages_.flat_global(tokenizer, options_.eager_possible_matches);
    times_.flat_global_finished_ms = now_ms();
    if (options_.eager_possible_matches) {
      auto inputs = stages_.flat_possible_match_inputs(record);
      launch([this, inputs] {
        store_possible_matches(timed(times_.possible_matches_started_ms, times_.possible_matches_finished_ms,
                                     [&] { return stages_.possible_matches_flat(inputs); }));
      });
    }
    store_terminal([&](TerminalJoinState& s) { s.flat_global = std::move(record); });
    terminal_dwa_join();
  }

  template <class Grammar>
  void glr_table_task(const Grammar& grammar) {
    auto table = stages_.glr_table(grammar);
    times_.glr_ready_ms = now_ms();
    if (options_.terminal_coloring) {
      launch([this, table] {
        ColoringRecord record = stages_.terminal_coloring(table);
        store_terminal([&](TerminalJoinState& s) { s.coloring = std::move(record); });
        terminal_dwa_join();
      });
    }
    launch([this, table, grammar] {
      TemplatesRecord record = timed(times_.templates_started_ms, times_.templates_finished_ms,
                                     [&] { return stages_.templates(table, grammar); });
      parser_join_.with_lock([&](ParserJoinState& s) { s.templates = std::move(record); });
      parser_join();
    });
  }

  void store_possible_matches(PossibleMatchResult result) {
    possible_match_slot_.with_lock(
        [&](std::optional<PossibleMatchResult>& slot) { slot = std::move(result); });
  }

  void classify_join() {
    auto inputs = terminal_join_.with_lock([this](TerminalJoinState& s) {
      using Inputs = decltype(stages_.classify_inputs(*s.tokenizer, *s.analysis));
      if (s.classify_launched || !s.tokenizer || !s.analysis) return std::optional<Inputs>();
      s.classify_launched = true;
      return std::optional<Inputs>(stages_.classify_inputs(*s.tokenizer, *s.analysis));
    });
    if (!inputs) return;
    launch([this, inputs = std::move(*inputs)]() mutable {
      ClassificationRecord record = timed(times_.classify_started_ms, times_.classify_finished_ms,
                                          [&] { return stages_.classify(std::move(inputs)); });
      store_terminal([&](TerminalJoinState& s) { s.classification = std::move(record); });
      terminal_dwa_join();
    });
  }

  struct TerminalDwaInputs {
    TokenizerRecord tokenizer;
    AnalysisRecord analysis;
    FlatGlobalRecord flat_global;
    ClassificationRecord classification;
    std::optional<ColoringRecord> coloring;
  };

  void terminal_dwa_join() {
    auto inputs = terminal_join_.with_lock([this](TerminalJoinState& s) -> std::optional<TerminalDwaInputs> {
      if (s.terminal_dwa_launched || !s.tokenizer || !s.analysis || !s.flat_global || !s.classification) {
        return std::nullopt;
      }
      if (options_.terminal_coloring && !s.coloring) return std::nullopt;
      s.terminal_dwa_launched = true;
      return TerminalDwaInputs{take(s.tokenizer), take(s.analysis), take(s.flat_global), take(s.classification),
                               std::exchange(s.coloring, std::nullopt)};
    });
    if (!inputs) return;
    launch([this, inputs = std::make_shared<TerminalDwaInputs>(std::move(*inputs))] {
      TerminalStageRecord record = timed(times_.terminal_dwa_started_ms, times_.terminal_dwa_finished_ms, [&] {
        return stages_.terminal_dwa(std::move(inputs->tokenizer), std::move(inputs->analysis),
                                    std::move(inputs->flat_global), std::move(inputs->classification),
                                    std::move(inputs->coloring));
      });
      parser_join_.with_lock([&](ParserJoinState& s) { s.terminal_stage = std::move(record); });
      parser_join();
    });
  }

  void parser_join() {
    using Inputs = std::pair<TerminalStageRecord, TemplatesRecord>;
    auto inputs = parser_join_.with_lock([](ParserJoinState& s) -> std::optional<Inputs> {
      if (s.final_launched || !s.terminal_stage || !s.templates) return std::nullopt;
      s.final_launched = true;
      return Inputs{take(s.terminal_stage), take(s.templates)};
    });
    if (!inputs) return;
    launch([this, inputs = std::make_shared<Inputs>(std::move(*inputs))] {
      CompileResult result = stages_.final_compile(std::move(inputs->first), std::move(inputs->second));
      final_result_slot_.with_lock([&](std::optional<CompileResult>& slot) { slot = std::move(result); });
    });
  }

  template <class T>
  static T take(std::optional<T>& field) {
    T value = std::move(*field);
    field.reset();
    return value;
  }

  Stages& stages_;
  Scope& scope_;
  TaskGraphOptions options_;
  PoisonableState<TerminalJoinState> terminal_join_{"terminal DAG join state poisoned"};
  PoisonableState<ParserJoinState> parser_join_{"parser DAG join state poisoned"};
  PoisonableState<std::optional<CompileResult>> final_result_slot_{"compile DAG result poisoned"};
  PoisonableState<std::optional<PossibleMatchResult>> possible_match_slot_{"possible-matches result slot poisoned"};
  std::mutex stop_mutex_;
  std::exception_ptr first_stop_;
  CompileClock::time_point start_;
  CompileDagTimes times_;
};

// Runs the graph in a fresh scope on the current pool.
template <class Stages>
TaskGraphOutcome<Stages> run_compile_task_graph(Stages& stages, TaskGraphOptions options) {
  TbbTaskScope scope;
  return CompileTaskGraph<Stages>(stages, scope, options).run();
}

}  // namespace quarvel::compiler::pipeline
