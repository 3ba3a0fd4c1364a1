/*
 * Checks the one-line compile summary printed from a profile. Entries are set by index or by named
 * constant, as durations or counts, and the formatter prints them in a fixed order. An empty
 * profile shows that order and the zero values, a filled one the number formats and the optional
 * import time.
 */
#include "compiler/pipeline/compile_profile.hpp"

#include <gtest/gtest.h>

#include "platform/errors.hpp"

#include <set>
#include <sstream>
#include <vector>

namespace quarvel::compiler::pipeline {
namespace {

// The tag contains no space, so skipping two words leaves only key=value pairs; the part before
// the equals sign is kept.
std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  std::istringstream words(line);
  std::string word;
  words >> word >> word;  // the tag and source=
  while (words >> word) keys.push_back(word.substr(0, word.find('=')));
  return keys;
}

TEST(PipelineCompileProfile, SummaryKeyOrder) {
  CompileProfile profile;
  std::string line = format_compile_summary(std::nullopt, std::nullopt, profile);
  const std::vector<std::string> expected = {
      "prepare_ms", "tokenizer_build_ms", "tokenizer_final_states", "tokenizer_final_transitions",
      "analyze_grammar_ms", "glr_table_ms", "terminal_coloring_ms", "disallowed_follows_ms",
      "analysis_wall_ms", "classify_ms", "id_map_ms", "terminal_dwa_ms", "split_terminal_dwa_total_ms",
      "global_merge_ms", "templates_ms", "compact_ms", "possible_matches_vocab_equiv_ms",
      "possible_matches_collect_ms", "possible_matches_materialize_ms", "shared_id_reconcile_ms",
      "possible_matches_pipeline_ms", "terminal_dwa_interned_ranges_before_pm_reconcile",
      "possible_matches_interned_ranges_before_pm_reconcile",
      "terminal_pm_joint_interned_ranges_before_reconcile", "terminal_pm_joint_interned_ranges",
      "internal_token_bytes_ms", "terminal_run_collapse_ms", "parser_dwa_ms", "parser_dwa_interned_ranges",
      "possible_matches_interned_ranges", "parser_pm_joint_interned_ranges", "finalize_ms", "compile_ms",
      "total_ms"};
  EXPECT_EQ(keys_of(line), expected);
  // A reverse search limited to position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(line.rfind("[quarvel/profile][compile] source=grammar prepare_ms=0.000 ", 0), 0u) << line;
  EXPECT_NE(line.find(" tokenizer_final_states=0 "), std::string::npos);
  EXPECT_EQ(line.find("import_ms"), std::string::npos);
  // The set drops repeats, so an entry missing from the print order shows up as a smaller size.
  std::set<std::size_t> printed(kCompileSummaryOrder.begin(), kCompileSummaryOrder.end());
  EXPECT_EQ(printed.size(), kCompileProfileEntries);
}

TEST(PipelineCompileProfile, SourceImportAndValues) {
  CompileProfile profile;
  profile.set_duration(profile_entry::prepare_ms, 1.23456);
  // Index 2 holds a count, the final states of the tokenizer, and index 0 a duration. An entry
  // accepts only its own kind, so the swapped calls at the end must stop.
  profile.set_count(2, 17);
  profile.set_duration(profile_entry::total_ms, 2000.5);
  std::string line = format_compile_summary("lark", 12.0, profile);
  EXPECT_EQ(line.rfind("[quarvel/profile][compile] source=lark import_ms=12.000 prepare_ms=1.235 ", 0), 0u)
      << line;
  EXPECT_NE(line.find(" tokenizer_final_states=17 "), std::string::npos);
  EXPECT_NE(line.find(" total_ms=2000.500"), std::string::npos);
  // The line ends with the last digit of total_ms, without a space or line break.
  EXPECT_EQ(line.back(), '0');
  EXPECT_THROW(profile.set_count(0, 1), InternalStop);
  EXPECT_THROW(profile.set_duration(2, 1.0), InternalStop);
}

}  // namespace
}  // namespace quarvel::compiler::pipeline
