/*
 * Steers the table builder through environment variables and checks what it chose, either by
 * calling the small parsing functions directly or by reading the profile lines a build prints to
 * stderr. For the latter, profile_lines captures one build, glr_line cuts out the driver's own
 * line and without_durations masks the timings so that the rest can be compared as text. A
 * ScopedEnv has to be alive before the build it should affect. Environment and stderr belong to
 * the whole process, so these tests cannot overlap within one.
 */
#include "compiler/glr/table/glr_table.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "compiler/glr/table/legacy_build.hpp"
#include "compiler/glr/table/lr1_table.hpp"
#include "glr_test_support.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::compiler::glr {
namespace {

// Sets (or unsets, for none) one variable for the scope of a test.
using quarvel::test_support::ScopedEnv;

TEST(GlrTableDriverTest, ModeWordsOverrideTheDefault) {
  struct Case {
    std::optional<std::string> word;
    std::uint8_t default_byte;
    TableConstruction expected;
  };
  // Words are matched without regard to case or surrounding blanks. One that is not recognised,
  // such as core_lac with an underscore, leaves the decision to the default byte, and byte 7
  // selects the same construction as 2.
  const Case cases[] = {
      {std::nullopt, 1, TableConstruction::Lalr},
      {std::nullopt, 7, TableConstruction::ExperimentalCoreMerged},
      {std::nullopt, 0, TableConstruction::LegacyRowBisim},
      {"  LALR \t", 0, TableConstruction::Lalr},
      {"Row-Bisim", 2, TableConstruction::LegacyRowBisim},
      {"legacy", 1, TableConstruction::LegacyRowBisim},
      {"legacy-row-bisim", 1, TableConstruction::LegacyRowBisim},
      {"core-lac", 0, TableConstruction::ExperimentalCoreMerged},
      {"core_lac", 1, TableConstruction::Lalr},
      {"\xFF", 1, TableConstruction::Lalr},
  };
  for (const Case& c : cases) {
    ScopedEnv env("QUARVEL_GLR_TABLE_CONSTRUCTION", c.word);
    EXPECT_EQ(selected_construction(c.default_byte), c.expected) << c.word.value_or("<unset>");
  }
}

TEST(GlrTableDriverTest, SwitchWordsAndCaps) {
  {
    ScopedEnv env("QUARVEL_DISABLE_DEFAULT_ACTION_ROWS", " TRUE ");
    EXPECT_FALSE(default_action_rows_enabled());
  }
  // None of these counts as a request to disable, so the default action rows stay on.
  for (const char* value : {"2", "false", "", "0"}) {
    ScopedEnv env("QUARVEL_DISABLE_DEFAULT_ACTION_ROWS", value);
    EXPECT_TRUE(default_action_rows_enabled()) << value;
  }
  // This flag is read more loosely than the switch above: words such as off and no, or an empty
  // value, mean false, while "2" and even "disable" mean true.
  const std::pair<const char*, bool> flags[] = {{" Off ", false}, {"", false}, {"no", false}, {"2", true},
                                                {"disable", true}, {"true", true}};
  for (const auto& [value, expected] : flags) {
    ScopedEnv env("QUARVEL_TEST_GLR_FLAG", value);
    EXPECT_EQ(glr_env_flag("QUARVEL_TEST_GLR_FLAG"), expected) << value;
  }
  // The loop's ScopedEnv is gone by now, so this covers the unset variable.
  EXPECT_FALSE(glr_env_flag("QUARVEL_TEST_GLR_FLAG"));
  // A leading plus is accepted. 4294967295 is the largest 32-bit value, and one more must give no
  // cap instead of wrapping round to 0.
  const std::pair<std::optional<std::string>, std::optional<std::uint32_t>> caps[] = {
      {"+10", 10},         {"0", 0},           {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-10", std::nullopt}, {"+", std::nullopt}, {"ten", std::nullopt},     {std::nullopt, std::nullopt}};
  for (const auto& [text, expected] : caps) EXPECT_EQ(parse_state_cap(text), expected) << text.value_or("<unset>");
  // Here "0" yields no value, although parse_state_cap reads it as the number 0. Text that does
  // not parse falls back to 4096, as does an unset variable.
  const std::pair<std::optional<std::string>, std::optional<std::uint32_t>> same_core[] = {
      {std::nullopt, 4096}, {"0", std::nullopt}, {"+10", 10}, {"-10", 4096}, {"letters", 4096}, {"4294967296", 4096}};
  for (const auto& [text, expected] : same_core) {
    ScopedEnv env("QUARVEL_SAME_CORE_MAX_PRE_MERGE_STATES", text);
    EXPECT_EQ(same_core_merge_cap(), expected) << text.value_or("<unset>");
  }
}

// The table itself is dropped, since only the text printed while building it matters. The caller
// sets the variables first.
std::string profile_lines(const AnalyzedGrammar& g, std::uint8_t mode) {
  ::testing::internal::CaptureStderr();
  glr_table(g, mode);
  return ::testing::internal::GetCapturedStderr();
}

// Returns the line from its tag up to but not including the newline. If the tag is absent the
// result is empty, so a later search in it simply finds nothing.
std::string glr_line(const std::string& lines) {
  const std::size_t at = lines.find("[quarvel/profile][glr_table] ");
  if (at == std::string::npos) return "";
  return lines.substr(at, lines.find('\n', at) - at);
}

// The line with every duration replaced by "T".
std::string without_durations(std::string line) {
  // "merge_ms=1.25 prune_ms=0.5" becomes "merge_ms=T prune_ms=T". Each search resumes one
  // character after the last hit, so a masked field is not found again.
  for (std::size_t at = line.find("_ms="); at != std::string::npos; at = line.find("_ms=", at + 1)) {
    const std::size_t begin = at + 4;
    // A duration at the end of the line has no space after it and runs to the end of the string.
    const std::size_t end = line.find(' ', begin);
    line.replace(begin, (end == std::string::npos ? line.size() : end) - begin, "T");
  }
  return line;
}

TEST(GlrTableDriverTest, ProfileLinesByMode) {
  // "0" is no truthy word: the pass runs, as it does by default.
  ScopedEnv inlining_on("QUARVEL_DISABLE_UNIT_REDUCTION_INLINING", "0");
  const AnalyzedGrammar g = analyze_grammar(testing::make_grammar(2, {"E -> E a E", "E -> b"}, 'E'));
  {
    // With both variables unset a build must print nothing at all.
    ScopedEnv off1("QUARVEL_PROFILE_COMPILE", std::nullopt);
    ScopedEnv off2("QUARVEL_PROFILE_COMPILE_SUMMARY", std::nullopt);
    EXPECT_EQ(profile_lines(g, 0), "");
  }
  ScopedEnv off("QUARVEL_PROFILE_COMPILE", std::nullopt);
  // Being set is what counts, so even an empty value turns the lines on.
  ScopedEnv on("QUARVEL_PROFILE_COMPILE_SUMMARY", "");
  const std::string legacy = profile_lines(g, 0);
  EXPECT_NE(legacy.find("[quarvel/profile][lr1_item_sets] states="), std::string::npos);
  EXPECT_NE(legacy.find("[quarvel/profile][lr1_table] init_ms="), std::string::npos);
  EXPECT_NE(legacy.find("same_core_skip_reason=none"), std::string::npos);
  const GLRTable legacy_table = glr_table(g, 0);
  // The driver reports the state count of the legacy build as pre_merge_states. It is worked out
  // separately here and reused below to place the caps exactly at the boundary.
  const std::uint32_t pre_merge = glr_legacy_build(g, lr1_item_sets(g)).num_states;
  const std::string states = std::to_string(legacy_table.num_states);
  // Comparing the whole line fixes the names, order and spacing of the fields, so adding or moving
  // one means changing this text too.
  EXPECT_EQ(without_durations(glr_line(legacy)),
            "[quarvel/profile][glr_table] construction=LegacyRowBisim lr1_item_sets_ms=T construction_ms=T "
            "pre_merge_states=" + std::to_string(pre_merge) + " post_merge_states=" + states +
            " row_bisim_quotient=true row_bisim_quotient_skip_reason=none unit_collapse=true "
            "unit_collapse_aborted=false unit_collapse_reason=none unit_collapse_skip_reason=none merge_ms=T "
            "merge_identical1_ms=T unit_collapse_ms=T prune_ms=T merge_identical2_needed=true merge_identical2_ms=T "
            "stack_shift_canon_ms=T suffix_quotient_ms=T");
  // In this mode the item set time is printed as exactly 0.000, and the unit collapse is skipped
  // because of the construction, not because of a switch or cap.
  const std::string lalr = glr_line(profile_lines(g, 1));
  EXPECT_NE(lalr.find("construction=Lalr lr1_item_sets_ms=0.000 "), std::string::npos) << lalr;
  EXPECT_NE(lalr.find(" unit_collapse=false "), std::string::npos);
  EXPECT_NE(lalr.find(" unit_collapse_skip_reason=construction "), std::string::npos);
  EXPECT_NE(lalr.find(" merge_identical2_needed=false "), std::string::npos);
  const std::string merged = glr_line(profile_lines(g, 2));
  EXPECT_NE(merged.find("construction=ExperimentalCoreMerged "), std::string::npos) << merged;
  EXPECT_NE(merged.find(" row_bisim_quotient=false row_bisim_quotient_skip_reason=construction "), std::string::npos);
  EXPECT_NE(merged.find(" merge_identical2_needed=false "), std::string::npos);
  {
    // A cap one below the state count is the tightest that still skips the merge. Inlining is
    // disabled at the same time, to show that each pass reports its own skip reason.
    ScopedEnv cap("QUARVEL_ROW_BISIM_MAX_PRE_MERGE_STATES", std::to_string(pre_merge - 1));
    ScopedEnv disabled("QUARVEL_DISABLE_UNIT_REDUCTION_INLINING", "TRUE");
    const std::string capped = glr_line(profile_lines(g, 0));
    EXPECT_NE(capped.find(" row_bisim_quotient=false row_bisim_quotient_skip_reason=pre_merge_states "),
              std::string::npos) << capped;
    EXPECT_NE(capped.find(" unit_collapse=false "), std::string::npos);
    EXPECT_NE(capped.find(" unit_collapse_skip_reason=disabled "), std::string::npos);
  }
  // Only a truthy word turns the pass off; unset, it runs.
  for (const auto& [value, reason] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "none"}, {"", "none"}, {"no", "none"}, {" On ", "disabled"}, {"yes", "disabled"}}) {
    // Takes precedence over the "0" set at the top of the test until this iteration ends.
    ScopedEnv word("QUARVEL_DISABLE_UNIT_REDUCTION_INLINING", value);
    EXPECT_NE(glr_line(profile_lines(g, 0)).find(" unit_collapse_skip_reason=" + reason + " "), std::string::npos)
        << value.value_or("<unset>");
  }
  {
    // The inlining pass has a cap of its own, checked here at the same boundary while the row
    // merge is left alone.
    ScopedEnv cap("QUARVEL_UNIT_REDUCTION_INLINE_MAX_PRE_MERGE_STATES", std::to_string(pre_merge - 1));
    const std::string capped = glr_line(profile_lines(g, 0));
    EXPECT_NE(capped.find(" unit_collapse=false "), std::string::npos) << capped;
    EXPECT_NE(capped.find(" unit_collapse_skip_reason=pre_merge_states "), std::string::npos);
  }
  {
    // An aborted run is reported, and the table is the one of a disabled run.
    const AnalyzedGrammar units = analyze_grammar(
        testing::make_grammar(4, {"E -> T", "T -> F", "F -> a", "F -> b E c", "E -> E d T"}, 'E'));
    // One iteration is too few for the chain E -> T -> F, so the pass gives up.
    ScopedEnv limit("QUARVEL_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", "1");
    const std::string lines = profile_lines(units, 0);
    EXPECT_NE(lines.find("[quarvel/profile][unit_reduction_inlining] outcome=aborted reason=iterations "),
              std::string::npos) << lines;
    // unit_collapse=true says that the pass was started, not that its result was kept. The aborted
    // field tells the two apart.
    EXPECT_NE(glr_line(lines).find(" unit_collapse=true unit_collapse_aborted=true unit_collapse_reason=iterations "
                                   "unit_collapse_skip_reason=none "),
              std::string::npos) << lines;
    // Must be built before the disabling variable below is set, or both tables would come from a
    // disabled run.
    const GLRTable aborted = glr_table(units, 0);
    ScopedEnv disabled("QUARVEL_DISABLE_UNIT_REDUCTION_INLINING", "1");
    EXPECT_TRUE(same_table(aborted, glr_table(units, 0)));
  }
  {
    ScopedEnv cap("QUARVEL_ROW_BISIM_MAX_PRE_MERGE_STATES", std::to_string(pre_merge));
    // A cap that is not below the state count lets the merge run.
    EXPECT_NE(glr_line(profile_lines(g, 0)).find(" row_bisim_quotient=true row_bisim_quotient_skip_reason=none "),
              std::string::npos);
  }
}

TEST(GlrTableDriverTest, SameCoreCapSkipsTheMerge) {
  // Two states of equal core arise after a and after b.
  const AnalyzedGrammar g = analyze_grammar(
      testing::make_grammar(5, {"S -> a A d", "S -> b B d", "S -> a B e", "S -> b A e", "A -> c", "B -> c"}));
  // After a c, the item A -> c waits for d and B -> c for e. After b c it is the other way round.
  // The canonical automaton therefore keeps two states that differ only in lookahead.
  const LR1Automaton automaton = lr1_item_sets(g);
  const std::uint32_t canonical = lr1_table(g, automaton).num_states;
  {
    // One below the canonical count, so the merge must be skipped and the count stay as it is.
    ScopedEnv cap("QUARVEL_SAME_CORE_MAX_PRE_MERGE_STATES", std::to_string(canonical - 1));
    // Even "0" switches profiling on, because the variable only has to be set.
    ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "0");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(glr_legacy_build(g, automaton).num_states, canonical);
    const std::string line = ::testing::internal::GetCapturedStderr();
    // Zero times together with equal counts before and after show that neither the core keys nor
    // the merge were run.
    EXPECT_NE(line.find(" core_keys_ms=0.000 same_core_merge_ms=0.000 pre_merge_states=" + std::to_string(canonical) +
                        " post_core_states=" + std::to_string(canonical) + " same_core_skip_reason=pre_merge_states"),
              std::string::npos)
        << line;
  }
  // A cap equal to the count allows the merge. Uniting the two states would put both reductions
  // under d and under e, so the check is only that the count does not grow.
  ScopedEnv cap("QUARVEL_SAME_CORE_MAX_PRE_MERGE_STATES", std::to_string(canonical));
  EXPECT_LE(glr_legacy_build(g, automaton).num_states, canonical);
}

}  // namespace
}  // namespace quarvel::compiler::glr
