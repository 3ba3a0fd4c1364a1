/*
 * Checks the path from grammar source to a compile call. Source is parsed, factored, optionally
 * transformed and lowered, and the result goes to a CompileDriver whose functions the tests
 * replace with recorders. The summary switch in the environment decides between two routes: with
 * it on, phase lines are printed and the prepare and summary functions are called; with it off,
 * one direct compile runs silently. Tests that depend on the switch therefore hold a SwitchGuard,
 * and they compare both the recorded calls and the captured stderr.
 */
#include "compiler/pipeline/import_pipeline.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "grammar/qvel_parser.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "support/qvel_parse.hpp"

namespace quarvel::compiler::pipeline {
using namespace grammar;

namespace {

using test_support::qvel_parse;

// Fixes the summary switch for one scope. It must be a named local that is created before the
// compile call, because the variable is read from the environment during that call.
class SwitchGuard {
 public:
  explicit SwitchGuard(bool on) {
    if (on) {
      setenv("QUARVEL_PROFILE_COMPILE_SUMMARY", "1", 1);
    } else {
      unsetenv("QUARVEL_PROFILE_COMPILE_SUMMARY");
    }
  }
  // Removes the variable whatever it held before, so tests that follow start with the switch
  // unset.
  ~SwitchGuard() { unsetenv("QUARVEL_PROFILE_COMPILE_SUMMARY"); }
};

TEST(EndTokenStartRule, BodyNameAndClashes) {
  NamedGrammar g = parse_qvel("start s; nt s ::= \"a\";");
  // Unsorted and with a duplicate; the rule body below holds each id once, in rising order.
  std::vector<std::uint32_t> ids{7, 3, 7};
  add_end_token_start_rule(g, ids);
  ASSERT_EQ(g.rules.size(), 2u);
  EXPECT_EQ(g.start, "__quarvel_start_with_end_token");
  // The old start symbol is followed by exactly one end token. The rule is appended, so the
  // existing rules keep their positions.
  EXPECT_EQ(g.rules[1].body, seq_expr({ref_expr("s"), choice_expr({special_token_expr(3), special_token_expr(7)})}));
  EXPECT_FALSE(g.rules[1].terminal);
  EXPECT_FALSE(g.rules[1].internal);

  NamedGrammar single = parse_qvel("start s; nt s ::= \"a\";");
  std::vector<std::uint32_t> five{5};
  add_end_token_start_rule(single, five);
  // A single id is placed directly in the sequence, without a choice of one.
  EXPECT_EQ(single.rules[1].body, seq_expr({ref_expr("s"), special_token_expr(5)}));

  NamedGrammar none = parse_qvel("start s; nt s ::= \"a\";");
  // With no end tokens the grammar stays as it was, and its start symbol does not change.
  add_end_token_start_rule(none, {});
  EXPECT_EQ(none.rules.size(), 1u);
  EXPECT_EQ(none.start, "s");

  NamedGrammar clash = parse_qvel(
      "start s; nt s ::= \"a\"; nt __quarvel_start_with_end_token ::= s; nt __quarvel_start_with_end_token_2 ::= s;");
  add_end_token_start_rule(clash, five);
  // The plain name and the one ending in _2 are both taken, so the search goes on to _3.
  EXPECT_EQ(clash.start, "__quarvel_start_with_end_token_3");
  EXPECT_EQ(clash.rules.back().name, "__quarvel_start_with_end_token_3");
}

TEST(LowerFactoredNamedGrammar, EndTokensReachTheGrammarDef) {
  SwitchGuard off(false);
  std::vector<std::uint32_t> ids{7, 3, 7};
  GrammarDef def = lower_factored_named_grammar("start s; nt s ::= \"a\";", qvel_parse(), {}, ids);
  // The generated start rule is unnamed (two underscores); s keeps its name.
  EXPECT_EQ(def.nonterminal_names, (std::map<std::uint32_t, std::string>{{0, "s"}}));
  std::vector<std::uint32_t> tokens;
  for (const auto& t : def.terminals) {
    if (auto* special = std::get_if<Terminal::SpecialToken>(&t.kind)) tokens.push_back(special->token_id);
  }
  EXPECT_EQ(tokens, (std::vector<std::uint32_t>{3, 7}));
  // Id 0 belongs to s, so a different start shows that the generated rule is now the entry point.
  EXPECT_NE(def.start, 0u);
}

std::vector<std::string> phase_lines(const std::string& err) {
  std::vector<std::string> out;
  // The elapsed time is matched but not captured, so the results do not depend on how long a phase
  // took.
  std::regex line(R"(\[quarvel/profile\]\[import-phase-(start|end)\] name=(\w+)( elapsed_ms=\d+\.\d{3})?)");
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
    out.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  return out;
}

// Stands in for the compile itself and writes down each call. The lambdas hold a reference to
// calls, so that vector must outlive the driver. None of them uses the vocabulary, which is why
// the tests can pass a null one.
CompileDriver recording_driver(std::vector<std::string>& calls) {
  CompileDriver driver;
  driver.prepare_and_compile = [&calls](GrammarDef, std::shared_ptr<const ds::Vocab>, TableConstruction mode) {
    calls.push_back("prepare_and_compile " + std::to_string(static_cast<int>(mode)));
    return CompileDriver::Prepared{std::make_shared<int>(1), nullptr};
  };
  driver.print_compile_summary = [&calls](std::string_view source, bool has, double, const CompileDriver::Timings&) {
    calls.push_back("summary " + std::string(source) + (has ? " import" : ""));
    // Prints a line of its own, so that a test can see where the summary falls among the phase
    // lines.
    platform::profile_line("compile-summary-stand-in", "source=" + std::string(source));
  };
  driver.compile_grammar_def = [&calls](GrammarDef, std::shared_ptr<const ds::Vocab>, TableConstruction mode) {
    calls.push_back("compile_grammar_def " + std::to_string(static_cast<int>(mode)));
    return CompileDriver::Record(std::make_shared<int>(2));
  };
  return driver;
}

TEST(CompileFromSource, PhaseLinesInOrder) {
  SwitchGuard on(true);
  std::vector<std::string> calls;
  // It changes nothing but has to be present: the transform phase lines appear only when a
  // transform is given, as the failure test below shows without one.
  NamedTransformFn transform = [](NamedGrammar&) {};
  ::testing::internal::CaptureStderr();
  auto record = compile_from_source("start s; nt s ::= \"a\";", nullptr, "json_schema", TableConstruction::LegacyRowBisim,
                                    qvel_parse(), transform, {}, recording_driver(calls));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(record, nullptr);
  EXPECT_EQ(phase_lines(err), (std::vector<std::string>{
                                  "start compile_from_source", "start lower_factored_named_grammar",
                                  "start parse_named", "end parse_named", "start factor_named_grammar",
                                  "end factor_named_grammar", "start transform_named_grammar",
                                  "end transform_named_grammar", "start ast_lower", "end ast_lower",
                                  "end lower_factored_named_grammar", "end compile_from_source"}));
  // The summary has to be printed while the outer phase is still open. If it were missing, find
  // would return npos and the comparison would fail.
  EXPECT_LT(err.find("compile-summary-stand-in"), err.find("import-phase-end] name=compile_from_source"));
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare_and_compile 0", "summary json_schema import"}));
}

TEST(CompileFromSource, FailuresPrintNoEndLinesOfTheEnclosingPhases) {
  SwitchGuard on(true);
  std::vector<std::string> calls;
  ::testing::internal::CaptureStderr();
  // The syntax error is raised inside parse_named, so all three phases that were open at that
  // point stay without an end line.
  EXPECT_THROW(compile_from_source("start s; nt s ::= ;;", nullptr, "qvel", TableConstruction::ExperimentalCoreMerged,
                                   qvel_parse(), {}, {}, recording_driver(calls)),
               ConstraintError);
  EXPECT_EQ(phase_lines(::testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"start compile_from_source", "start lower_factored_named_grammar",
                                      "start parse_named"}));

  ::testing::internal::CaptureStderr();
  try {
    // This source parses, and the unknown start rule is reported only after lowering has printed
    // its end line. Only compile_from_source is left open.
    compile_from_source("start nope; nt s ::= \"a\";", nullptr, "qvel", TableConstruction::ExperimentalCoreMerged,
                        qvel_parse(), {}, {}, recording_driver(calls));
    ADD_FAILURE() << "no error";
  } catch (const ConstraintError& error) {
    EXPECT_EQ(error.display(), "Grammar parse error: undefined start rule: nope");
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(phase_lines(err), (std::vector<std::string>{
                                  "start compile_from_source", "start lower_factored_named_grammar",
                                  "start parse_named", "end parse_named", "start factor_named_grammar",
                                  "end factor_named_grammar", "start ast_lower", "end ast_lower",
                                  "end lower_factored_named_grammar"}));
  // Both failures come before the driver is reached, so nothing was compiled or summarised.
  EXPECT_TRUE(calls.empty());
}

TEST(CompileFromSource, SwitchOffUsesTheDirectCompileAndPrintsNothing) {
  SwitchGuard off(false);
  std::vector<std::string> calls;
  ::testing::internal::CaptureStderr();
  auto record = constraint_from_qvel_grammar("start s; nt s ::= \"a\";", nullptr, {}, recording_driver(calls));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(record, nullptr);
  // With the switch off there is a single call and no summary. The caller passes no table mode, so
  // the number 2 is the mode that constraint_from_qvel_grammar chooses itself.
  EXPECT_EQ(calls, (std::vector<std::string>{"compile_grammar_def 2"}));
}

TEST(EnvFlag, ReadsAfreshAtEveryCall) {
  // Cleared first, so that a value inherited from the surrounding environment cannot decide the
  // result.
  unsetenv("QUARVEL_TEST_ENV_FLAG");
  EXPECT_FALSE(env_flag("QUARVEL_TEST_ENV_FLAG"));
  setenv("QUARVEL_TEST_ENV_FLAG", "yes", 1);
  EXPECT_TRUE(env_flag("QUARVEL_TEST_ENV_FLAG"));
  setenv("QUARVEL_TEST_ENV_FLAG", "off", 1);
  EXPECT_FALSE(env_flag("QUARVEL_TEST_ENV_FLAG"));
  unsetenv("QUARVEL_TEST_ENV_FLAG");
}

}  // namespace
}  // namespace quarvel::compiler::pipeline
