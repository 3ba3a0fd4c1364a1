#include "compiler/pipeline/compile_task_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compiler/grammar/grammar_transform.hpp"
#include "compiler/pipeline/static_compile_stages.hpp"
#include "compiler/pipeline/worker_pools.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "grammar/qvel_parser.hpp"

namespace quarvel::compiler::pipeline {
namespace {

using Handle = std::shared_ptr<const int>;

// Stand-in stages: each record carries a value that the consumer checks,
// so a record handed to the wrong task or lost shows in the result.
struct StandInStages {
  // Handles are shared pointers, so a record that carries one also counts as an owner. This lets a
  // test hold one back and see the graph notice the extra reference.
  struct TokenizerRecord { Handle tokenizer; };
  // Yields the grammar through analyzed_grammar_of until finish_analysis moves it into an
  // AnalysisRecord. The grammar must be read out before that move, which leaves the handle here
  // null.
  struct AnalysisStart { Handle grammar; };
  struct AnalysisRecord { Handle grammar; int follow_sets = 0; };
  struct FlatGlobalRecord { Handle tokenizer; int table = 0; };
  struct ColoringRecord { int coloring = 0; };
  struct ClassificationRecord { int classes = 0; };
  struct TerminalStageRecord { Handle tokenizer, grammar; int sum = 0; };
  struct TemplatesRecord { Handle table, grammar; int templates = 0; };
  struct CompileResult { Handle tokenizer, analyzed_grammar, table; int sum = 0; };
  struct PossibleMatchResult { int matches = 0; };
  struct ClassifyInputs { Handle tokenizer, grammar; int follow_sets = 0; };

  // The terminal_coloring value has to match the one given to the graph, because terminal_dwa
  // compares it with the record it receives.
  TaskGraphOptions options;
  // Task names in the order their work ended, and the launch counts.
  std::mutex mutex;
  // Written under the mutex, since note can be called from several pool threads at once. The tests
  // read both containers after the run has ended.
  std::vector<std::string> finished;
  std::map<std::string, int> runs;
  // Starts as a function that does nothing, because note calls it without a check and calling an
  // empty std::function throws.
  std::function<void(const std::string&)> on_task = [](const std::string&) {};
  std::string failing_task;
  Handle kept_alive;  // a reference that outlives the graph, when a test asks
  // final_compile knows "tokenizer" and "table"; with any other value it keeps nothing.
  std::string keep_alive_of;

  // The hook runs before the lock is taken, so pauses inside it can overlap between threads. A
  // stop raised by the hook leaves the task out of both finished and runs, so a count of one means
  // that the stage got past its hook, not merely that it was launched.
  void note(const std::string& task) {
    on_task(task);
    if (task == failing_task) internal_stop("stand-in stage " + task + " stopped");
    std::lock_guard<std::mutex> lock(mutex);
    finished.push_back(task);
    ++runs[task];
  }

  TokenizerRecord build_tokenizer() { note("tokenizer"); return {std::make_shared<const int>(1)}; }
  Handle tokenizer_of(const TokenizerRecord& r) { return r.tokenizer; }
  AnalysisStart analyze() { note("analysis"); return {std::make_shared<const int>(10)}; }
  Handle analyzed_grammar_of(const AnalysisStart& s) { return s.grammar; }
  // Calls no note, so this step appears in neither finished nor runs.
  AnalysisRecord finish_analysis(AnalysisStart&& s) { return {std::move(s.grammar), 100}; }
  // The two possible-match stages add different offsets to the tokenizer value 1, giving 5001 here
  // and 6001 for the flat one, so the number alone tells which path the graph took.
  PossibleMatchResult possible_matches_standalone(const Handle& t) { note("pm_standalone"); return {*t + 5000}; }
  FlatGlobalRecord flat_global(const Handle& t, bool) { note("flat_global"); return {t, 1000}; }
  Handle flat_possible_match_inputs(const FlatGlobalRecord& r) { return r.tokenizer; }
  PossibleMatchResult possible_matches_flat(const Handle& t) { note("pm_flat"); return {*t + 6000}; }
  Handle glr_table(const Handle& g) { note("glr_table"); return std::make_shared<const int>(*g * 2); }
  ColoringRecord terminal_coloring(const Handle&) { note("coloring"); return {20000}; }
  TemplatesRecord templates(const Handle& table, const Handle& g) { note("templates"); return {table, g, 30000}; }
  // Copies the handles instead of moving them, because terminal_dwa still takes both source
  // records whole once classify is done.
  ClassifyInputs classify_inputs(const TokenizerRecord& t, const AnalysisRecord& a) {
    return {t.tokenizer, a.grammar, a.follow_sets};
  }
  // With follow sets of 100 this gives 300, which proves that the analysis record went through
  // classify_inputs.
  ClassificationRecord classify(ClassifyInputs&& in) { note("classify"); return {in.follow_sets + 200}; }
  TerminalStageRecord terminal_dwa(TokenizerRecord&& t, AnalysisRecord&& a, FlatGlobalRecord&& f,
                                   ClassificationRecord&& c, std::optional<ColoringRecord>&& col) {
    note("terminal_dwa");
    // Both mismatches stop: a missing record when coloring is on, and an unexpected one when it is
    // off.
    if (options.terminal_coloring != col.has_value()) internal_stop("colouring record out of step");
    // Computed before the return statement moves the tokenizer handle away; after that move the
    // dereference would hit a null pointer.
    int sum = *t.tokenizer + a.follow_sets + f.table + c.classes + (col ? col->coloring : 0);
    return {std::move(t.tokenizer), std::move(a.grammar), sum};
  }
  CompileResult final_compile(TerminalStageRecord&& t, TemplatesRecord&& p) {
    note("final");
    // Copies the handle before the return moves it, so the result and this stage object both own
    // it when the graph finishes.
    if (keep_alive_of == "tokenizer") kept_alive = t.tokenizer;
    if (keep_alive_of == "table") kept_alive = p.table;
    return {std::move(t.tokenizer), std::move(t.grammar), std::move(p.table), t.sum + p.templates};
  }
};

// A scope that runs queued tasks one at a time in an order chosen by the
// test, so that every launch order of the graph can be visited.
class ScriptedScope {
 public:
  // Entry k is the queue index to run at step k, and steps past the end take index 0. Each entry
  // must be below the queue length at its step, which holds for a prefix from next_prefix as long
  // as the same choices make the graph queue the same tasks.
  explicit ScriptedScope(std::vector<std::size_t> prefix) : prefix_(std::move(prefix)) {}
  void run(std::function<void()> task) { pending_.push_back(std::move(task)); }
  // Drains the tasks that running tasks add as well, all on the calling thread. An exception from
  // a task would leave the loop with the rest still queued.
  void wait() {
    while (!pending_.empty()) {
      std::size_t step = choices_.size();
      std::size_t pick = step < prefix_.size() ? prefix_[step] : 0;
      choices_.push_back(pick);
      // Taken before the erase, so it counts every alternative that was open at this step.
      widths_.push_back(pending_.size());
      // The task leaves the queue before it runs, because it may call run(), and that push_back
      // can reallocate pending_ while the task is still executing.
      auto task = std::move(pending_[pick]);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(pick));
      task();
    }
  }
  // The next schedule in depth-first order, or none after the last.
  std::optional<std::vector<std::size_t>> next_prefix() const {
    // Looks for the last step that still had an untried alternative, raises it by one and drops
    // everything after it. With choices 0, 1, 0 and widths 2, 2, 1, steps 2 and 1 are used up, so
    // the next prefix is {1}. Testing k before the decrement keeps the unsigned index from
    // wrapping below zero.
    for (std::size_t k = choices_.size(); k-- > 0;) {
      if (choices_[k] + 1 < widths_[k]) {
        std::vector<std::size_t> next(choices_.begin(), choices_.begin() + static_cast<std::ptrdiff_t>(k));
        next.push_back(choices_[k] + 1);
        return next;
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<std::size_t> prefix_;
  std::vector<std::size_t> choices_, widths_;
  std::vector<std::function<void()>> pending_;
};

// Runs `check` once per schedule of the graph; returns the schedule count.
template <class Setup, class Check>
std::size_t for_every_schedule(TaskGraphOptions options, Setup setup, Check check) {
  // The empty prefix picks index 0 at every step, which is the first schedule in depth-first
  // order.
  std::vector<std::size_t> prefix;
  std::size_t schedules = 0;
  for (;;) {
    // Stages and scope are built anew for each schedule, so counts, hooks and kept handles do not
    // carry over into the next one.
    StandInStages stages;
    stages.options = options;
    setup(stages);
    ScriptedScope scope(prefix);
    std::optional<TaskGraphOutcome<StandInStages>> outcome;
    std::string stop;
    try {
      // Assigned only when run() returns. After a stop the outcome stays empty and the message is
      // in stop, which is how a check tells the two endings apart.
      outcome = CompileTaskGraph<StandInStages, ScriptedScope>(stages, scope, options).run();
    } catch (const InternalStop& e) {
      stop = e.message();
    }
    check(stages, outcome, stop);
    ++schedules;
    auto next = scope.next_prefix();
    if (!next) return schedules;
    prefix = std::move(*next);
  }
}

// A task that never finished gets order.size(), which is past every real index, so it cannot pass
// as earlier than a task that did finish.
std::size_t position(const std::vector<std::string>& order, const std::string& task) {
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == task) return i;
  }
  return order.size();
}

TEST(PipelineTaskGraph, EveryScheduleLaunchesEachTaskOnce) {
  for (bool coloring : {false, true}) {
    for (bool eager : {false, true}) {
      TaskGraphOptions options{coloring, eager};
      std::set<std::vector<std::string>> orders;
      std::size_t schedules = for_every_schedule(
          options, [](StandInStages&) {},
          [&](StandInStages& stages, const auto& outcome, const std::string& stop) {
            ASSERT_TRUE(outcome) << stop;
            // Whole maps are compared, so an additional task fails as well: the other
            // possible-match stage, or coloring while it is off.
            std::map<std::string, int> expected = {
                {"tokenizer", 1}, {"analysis", 1}, {"flat_global", 1}, {"glr_table", 1}, {"templates", 1},
                {"classify", 1},  {"terminal_dwa", 1}, {"final", 1}, {eager ? "pm_flat" : "pm_standalone", 1}};
            if (coloring) expected["coloring"] = 1;
            EXPECT_EQ(stages.runs, expected);
            // The classes contribute 300, the follow sets of 100 plus 200. The total is 31401
            // without coloring and 51401 with it.
            EXPECT_EQ(outcome->result.sum, 1 + 100 + 1000 + 300 + (coloring ? 20000 : 0) + 30000);
            EXPECT_EQ(outcome->possible_matches.matches, eager ? 6001 : 5001);
            // The table stage doubles the grammar value 10, so 20 shows that the table was built
            // from the analysed grammar.
            EXPECT_EQ(*outcome->result.table, 20);
            if (coloring) {
              EXPECT_LT(position(stages.finished, "coloring"), position(stages.finished, "terminal_dwa"));
            }
            orders.insert(stages.finished);
          });
      // The producers of every join finished in more than one order.
      EXPECT_GT(schedules, 100u);
      EXPECT_GT(orders.size(), 50u);
    }
  }
}

TEST(PipelineTaskGraph, StoppedStageStarvesItsDependants) {
  // The line break is deliberate: the message has to come out of the graph whole, not cut at its
  // first line.
  const std::string message = "[quarvel] grammar precondition violations:\nnullable";
  for_every_schedule(
      TaskGraphOptions{true, false},
      [&](StandInStages& stages) {
        stages.on_task = [message](const std::string& task) {
          if (task == "analysis") internal_stop(message);
        };
      },
      [&](StandInStages& stages, const auto& outcome, const std::string& stop) {
        EXPECT_FALSE(outcome);
        EXPECT_EQ(stop, message);
        // The tokenizer branch ran to its end; nothing fed by analysis ran.
        std::map<std::string, int> expected = {{"tokenizer", 1}, {"flat_global", 1}, {"pm_standalone", 1}};
        // analysis is absent too, because its stop comes from the hook, before note counts it.
        // Coloring is switched on here, yet it does not run either.
        EXPECT_EQ(stages.runs, expected);
      });
}

TEST(PipelineTaskGraph, FirstStopOfSeveralIsRaised) {
  std::vector<std::string> stops;
  std::size_t schedules = for_every_schedule(
      TaskGraphOptions{false, false},
      [&](StandInStages& stages) {
        // The vector is shared by all schedules, so it is emptied before each one; otherwise
        // front() would name a stop from an earlier schedule.
        stops.clear();
        stages.on_task = [&](const std::string& task) {
          // Neither of these two stages waits for the other, so the schedules differ in which one
          // stops first.
          if (task != "templates" && task != "classify") return;
          stops.push_back(task + " stopped");
          internal_stop(stops.back());
        };
      },
      [&](StandInStages& stages, const auto& outcome, const std::string& stop) {
        EXPECT_FALSE(outcome);
        ASSERT_EQ(stops.size(), 2u);  // a stop ends its task only
        EXPECT_EQ(stop, stops.front());
        EXPECT_EQ(stages.runs.count("terminal_dwa"), 0u);
        EXPECT_EQ(stages.runs.count("final"), 0u);
      });
  EXPECT_GT(schedules, 1u);
}

TEST(PipelineTaskGraph, OutlivedReferencesStop) {
  for (const auto& [kept, message] : std::vector<std::pair<std::string, std::string>>{
           {"tokenizer", "tokenizer references outlived compile DAG"},
           {"table", "GLR table references outlived compile DAG"}}) {
    // Declared outside the try block so that kept_alive still holds its reference while run()
    // checks for leftover owners.
    StandInStages stages;
    stages.keep_alive_of = kept;
    ScriptedScope scope({});
    try {
      CompileTaskGraph<StandInStages, ScriptedScope>(stages, scope, {}).run();
      ADD_FAILURE() << "no stop for " << kept;
    } catch (const InternalStop& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST(PipelineTaskGraph, PoisonedStateStopsLaterUsers) {
  PoisonableState<int> state("terminal DAG join state poisoned");
  EXPECT_EQ(state.with_lock([](int& v) { return ++v; }), 1);
  // An exception thrown while the state is held is passed on to the caller and also poisons the
  // state for later calls.
  EXPECT_THROW(state.with_lock([](int&) -> int { internal_stop("holder stopped"); }), InternalStop);
  try {
    state.with_lock([](int& v) { return v; });
    ADD_FAILURE();
  } catch (const InternalStop& e) {
    EXPECT_EQ(e.message(), "terminal DAG join state poisoned");
  }
  try {
    // A message given at the call replaces the one from the constructor.
    state.with_lock([](int& v) { return v; }, "compile DAG result slot poisoned");
    ADD_FAILURE();
  } catch (const InternalStop& e) {
    EXPECT_EQ(e.message(), "compile DAG result slot poisoned");
  }
}

// The noted times follow the graph's edges: a task starts after the inputs
// it waits for were ready, and ends after it starts.
void expect_times_follow_edges(const CompileDagTimes& t) {
  // Zero is what a field holds when nobody noted it, so a strict comparison shows that the time
  // was really taken.
  EXPECT_GT(t.tokenizer_ready_ms, 0.0);
  EXPECT_GT(t.analysis_ready_ms, 0.0);
  // Edges allow equality, because two clock readings taken close together may be the same.
  EXPECT_LE(t.tokenizer_ready_ms, t.flat_global_started_ms);
  EXPECT_LE(t.tokenizer_ready_ms, t.possible_matches_started_ms);
  EXPECT_LE(t.tokenizer_ready_ms, t.classify_started_ms);
  EXPECT_LE(t.analysis_ready_ms, t.classify_started_ms);
  EXPECT_LE(t.glr_ready_ms, t.templates_started_ms);
  EXPECT_LE(t.flat_global_finished_ms, t.terminal_dwa_started_ms);
  EXPECT_LE(t.classify_finished_ms, t.terminal_dwa_started_ms);
  const std::pair<double, double> spans[] = {{t.flat_global_started_ms, t.flat_global_finished_ms},
                                             {t.classify_started_ms, t.classify_finished_ms},
                                             {t.templates_started_ms, t.templates_finished_ms},
                                             {t.terminal_dwa_started_ms, t.terminal_dwa_finished_ms},
                                             {t.possible_matches_started_ms, t.possible_matches_finished_ms}};
  for (const auto& [started, finished] : spans) {
    EXPECT_GT(started, 0.0);
    EXPECT_LE(started, finished);
  }
  EXPECT_EQ(t.parser_dwa_started_ms, 0.0);  // the caller's to fill
}

TEST(PipelineTaskGraph, TimesFollowTheEdgesInEverySchedule) {
  for (bool eager : {false, true}) {
    std::size_t checked = 0;
    for_every_schedule(
        TaskGraphOptions{false, eager}, [](StandInStages&) {},
        [&](StandInStages&, const auto& outcome, const std::string& stop) {
          ASSERT_TRUE(outcome) << stop;
          expect_times_follow_edges(outcome->times);
          // In eager mode possible matches read the flat global record, which adds an edge that
          // the standalone path does not have.
          if (eager) EXPECT_LE(outcome->times.flat_global_finished_ms, outcome->times.possible_matches_started_ms);
          // Reached only if the assertion above held, since a failed ASSERT returns from the
          // lambda.
          ++checked;
        });
    EXPECT_GT(checked, 1u);
  }
}

std::vector<std::string> dag_line_keys(const std::string& line) {
  std::vector<std::string> keys;
  std::istringstream words(line);
  std::string word;
  while (words >> word) keys.push_back(word.substr(0, word.find('=')));
  // A word without an equals sign is kept whole, because find then returns npos.
  return keys;
}

TEST(PipelineTaskGraph, CompileDagLineKeyOrderAndValues) {
  CompileDagTimes times;
  double* fields[] = {&times.tokenizer_ready_ms,          &times.analysis_ready_ms,
                      &times.glr_ready_ms,                &times.flat_global_started_ms,
                      &times.flat_global_finished_ms,     &times.classify_started_ms,
                      &times.classify_finished_ms,        &times.templates_started_ms,
                      &times.templates_finished_ms,       &times.terminal_dwa_started_ms,
                      &times.terminal_dwa_finished_ms,    &times.possible_matches_started_ms,
                      &times.possible_matches_finished_ms, &times.parser_dwa_started_ms,
                      &times.parser_dwa_finished_ms};
  // Gives the fifteen fields the values 1.25 to 15.25, all different, so two swapped fields show
  // up. Quarters are exact in binary, so the three printed decimals involve no rounding.
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = 1.25 + static_cast<double>(i);
  const std::string line = format_compile_dag_line(times, false);
  const std::vector<std::string> expected = {
      "tokenizer_ready_ms",          "analysis_ready_ms",       "glr_ready_ms",
      "flat_global_started_ms",      "flat_global_finished_ms", "classify_started_ms",
      "classify_finished_ms",        "templates_started_ms",    "templates_finished_ms",
      "terminal_dwa_started_ms",     "terminal_dwa_finished_ms", "possible_matches_started_ms",
      "possible_matches_finished_ms", "parser_dwa_started_ms",  "parser_dwa_finished_ms",
      "possible_matches_parser_overlap_ms", "parser_waited_for_possible_matches", "terminal_coloring_enabled"};
  EXPECT_EQ(dag_line_keys(line), expected);
  // rfind with position 0 can match only at the start of the line, so this is a prefix test.
  EXPECT_EQ(line.rfind("tokenizer_ready_ms=1.250 analysis_ready_ms=2.250 glr_ready_ms=3.250 ", 0), 0u) << line;
  // possible matches 12..13, parser DWAs 14..15: no overlap.
  EXPECT_NE(line.find(" parser_dwa_finished_ms=15.250 possible_matches_parser_overlap_ms=0.000 "
                      "parser_waited_for_possible_matches=false terminal_coloring_enabled=false"),
            std::string::npos)
      << line;
  EXPECT_TRUE(format_compile_dag_line(times, true).ends_with(" terminal_coloring_enabled=true"));
}

TEST(PipelineTaskGraph, PossibleMatchParserOverlap) {
  struct Case {
    double pm_start, pm_end, parser_start, parser_end, overlap;
  };
  // The overlap is the earlier end minus the later start, and never below zero. For 6..12 against
  // 2..9 that is 9 - 6 = 3; for 0..5 against 6..9 it would be -1 and becomes 0. Spans that only
  // touch, as in the last case, give 0.
  for (const Case& c : {Case{0, 5, 6, 9, 0}, Case{0, 8, 6, 9, 2}, Case{7, 8, 6, 9, 1}, Case{6, 12, 2, 9, 3},
                        Case{0, 6, 6, 9, 0}}) {
    CompileDagTimes times;
    times.possible_matches_started_ms = c.pm_start;
    times.possible_matches_finished_ms = c.pm_end;
    times.parser_dwa_started_ms = c.parser_start;
    times.parser_dwa_finished_ms = c.parser_end;
    EXPECT_DOUBLE_EQ(possible_matches_parser_overlap_ms(times), c.overlap);
  }
}

TEST(PipelineTaskGraph, CompileDagLineOnlyWithSummaryAndGraphParserDwas) {
  const char* variable = "QUARVEL_PROFILE_COMPILE_SUMMARY";
  const char* saved = std::getenv(variable);
  // Copied at once, because the setenv and unsetenv calls below may invalidate the pointer from
  // getenv. After this the pointer is used only to tell set from unset.
  const std::string saved_value = saved != nullptr ? saved : "";
  auto printed = [&](const char* value, bool in_graph) {
    if (value != nullptr) {
      ::setenv(variable, value, 1);
    } else {
      ::unsetenv(variable);
    }
    ::testing::internal::CaptureStderr();
    print_compile_dag_line(CompileDagTimes{}, true, in_graph);
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string line = printed("1", true);
  EXPECT_EQ(line.rfind("[quarvel/profile][compile_dag] tokenizer_ready_ms=0.000 ", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with(" terminal_coloring_enabled=true\n")) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  // Both conditions are needed: the summary switch must be on and the parser DWAs must have run in
  // the graph.
  EXPECT_EQ(printed("1", false), "");
  EXPECT_EQ(printed("0", true), "");
  EXPECT_EQ(printed(nullptr, true), "");
  // Puts the environment back for later tests in the same process; a variable that was unset is
  // removed, not set to an empty string.
  if (saved != nullptr) {
    ::setenv(variable, saved_value.c_str(), 1);
  } else {
    ::unsetenv(variable);
  }
}

// The same graph on a real pool, stages finishing after random short pauses.
TEST(PipelineTaskGraph, ConcurrentRunsLaunchEachTaskOnce) {
  WorkerPool pool("", 4);
  // A fixed seed gives the same pause values in each run of the test, although thread timing still
  // varies.
  std::mt19937 random(15);
  for (int round = 0; round < 40; ++round) {
    // Rounds 0 to 3 already cover all four combinations: both on, both off, only the first on,
    // only the second on.
    TaskGraphOptions options{round % 2 == 0, round % 3 == 0};
    StandInStages stages;
    stages.options = options;
    std::vector<int> pauses(16);
    for (int& p : pauses) p = static_cast<int>(random() % 300);
    stages.on_task = [pauses](const std::string& task) {
      // The task name selects the pause, so no random generator is shared between threads. Pauses
      // stay below 300 microseconds, and two names may fall on the same slot.
      std::this_thread::sleep_for(std::chrono::microseconds(pauses[std::hash<std::string>()(task) % 16]));
    };
    auto outcome = pool.run([&] { return run_compile_task_graph(stages, options); });
    for (const char* task : {"classify", "terminal_dwa", "final", "glr_table", "templates"}) {
      EXPECT_EQ(stages.runs[task], 1) << task;
    }
    EXPECT_EQ(outcome.result.sum, 1 + 100 + 1000 + 300 + (options.terminal_coloring ? 20000 : 0) + 30000);
    expect_times_follow_edges(outcome.times);
  }
}

// What a parser artifact allows, written out with weight identities
// (interned, so equal weights print equal while one of them is alive).
std::string parser_text(const MergedParserDwa& p) {
  std::ostringstream out;
  for (const automata::DwaState& state : p.parser_dwa.states) {
    // A state without a final weight is written as 0.
    out << (state.final_weight ? state.final_weight->identity() : 0) << ':';
    for (const auto& [label, move] : state.transitions) out << label << '>' << move.target << '/' << move.weight.identity() << ' ';
    out << '|';
  }
  for (const auto& [label, weight] : p.parser_top_accept) out << label << '=' << weight.identity() << ' ';
  out << p.id_map.states.original_to_internal.size() << ' ' << p.id_map.tokens.class_count();
  return out.str();
}

// The real stages on every schedule of the graph: each joined task runs
// once and every schedule builds the same parser artifact.
TEST(PipelineTaskGraph, RealStagesGiveOneResultInEverySchedule) {
  const grammar::GrammarDef grammar = grammar_transforms::grammar_transform(compiler::pipeline::lower_factored_named_grammar(
      "start s; ignore WS; nt s ::= \"[\" s \"]\" | \"a\" | s \",\" \"a\"; t WS ::= \" \";",
      [](std::string_view text) { return grammar::parse_qvel(text); }, {}, {}));
  // Tokens 5 to 7 each span two terminals, so the stages also meet tokens that do not end at a
  // terminal boundary.
  const auto vocab = ds::vocab_from_pairs({{0, "a"}, {1, "["}, {2, "]"}, {3, ","}, {4, " "}, {5, "a,"}, {6, "[a"}, {7, "]]"}});
  for (bool coloring : {false, true}) {
    for (bool eager : {false, true}) {
      const TaskGraphOptions options{coloring, eager};
      std::optional<TaskGraphOutcome<StaticCompileStages>> first;
      std::vector<std::size_t> prefix;
      std::size_t schedules = 0;
      for (;;) {
        StaticCompileStages stages{grammar, vocab, glr::TableConstruction::ExperimentalCoreMerged,
                                   DwaPmMode::ParserOnly, coloring};
        ScriptedScope scope(prefix);
        // No stop is caught here, so one raised by a real stage leaves the test body and fails the
        // test.
        auto outcome = CompileTaskGraph<StaticCompileStages, ScriptedScope>(stages, scope, options).run();
        ASSERT_TRUE(outcome.result.parser);
        // In this mode the artifact holds possible matches exactly when the eager option is on.
        EXPECT_EQ(outcome.possible_matches.artifact.possible_matches.empty(), !eager);
        if (!first) {
          // The first outcome stays alive for the whole loop. That keeps its weights interned, so
          // equal weights from later schedules get the same identities and the texts can be
          // compared.
          first = std::move(outcome);
        } else {
          EXPECT_EQ(parser_text(*outcome.result.parser), parser_text(*first->result.parser));
        }
        ++schedules;
        auto next = scope.next_prefix();
        if (!next) break;
        prefix = std::move(*next);
      }
      EXPECT_GT(schedules, 100u);
    }
  }
}

}  // namespace
}  // namespace quarvel::compiler::pipeline
