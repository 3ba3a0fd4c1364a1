/*
 * Checks how the stage reads its environment switches and fills its context. Three reading rules
 * are covered: a default-on parser over an optional string, profiling switches read again at each
 * call, and process-wide switches that keep the value of their first read. The tests change the
 * process environment and clear the variables they set. The context test builds a small grammar
 * and compares derived members with the functions that compute them.
 */
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "compiler/stages/id_map_and_terminal_dwa/stage_context.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/output_index.hpp"
#include "stage_test_support.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

TEST(StageSwitches, DefaultOnValueForm) {
  for (const char* on : {"", "1", "true", " TRUE\t", "True"}) EXPECT_TRUE(parse_default_on_switch(std::string(on))) << on;
  EXPECT_TRUE(parse_default_on_switch(std::nullopt));
  // A byte that is not valid UTF-8 leaves the switch on like an unset variable, whereas an unknown
  // word such as "yes" turns it off.
  EXPECT_TRUE(parse_default_on_switch(std::string("\xFF")));
  for (const char* off : {"yes", "0", "on", "false", "2", "1 1"}) EXPECT_FALSE(parse_default_on_switch(std::string(off))) << off;
}

TEST(StageSwitches, ProfilingIsOnForAnyValueReadAtEachCall) {
  unsetenv("QUARVEL_PROFILE_COMPILE");
  unsetenv("QUARVEL_PROFILE_COMPILE_SUMMARY");
  EXPECT_FALSE(compile_profiling_enabled());
  setenv("QUARVEL_PROFILE_COMPILE", "0", 1);
  EXPECT_TRUE(compile_profiling_enabled());
  unsetenv("QUARVEL_PROFILE_COMPILE");
  setenv("QUARVEL_PROFILE_COMPILE_SUMMARY", "", 1);
  EXPECT_TRUE(compile_profiling_enabled());
  unsetenv("QUARVEL_PROFILE_COMPILE_SUMMARY");
  EXPECT_FALSE(compile_profiling_enabled());
}

TEST(StageSwitches, ProcessWideSwitchesKeepTheirFirstValue) {
  const bool split = split_l2p_vocab_enabled();
  const bool boundary = structural_boundary_partition_enabled();
  // The value written is chosen against the one first read, so a second read of the environment
  // would show as a changed result.
  setenv("QUARVEL_SPLIT_L2P_VOCAB", split ? "yes" : "1", 1);
  setenv("QUARVEL_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION", boundary ? "off" : "true", 1);
  EXPECT_EQ(split_l2p_vocab_enabled(), split);
  EXPECT_EQ(structural_boundary_partition_enabled(), boundary);
  unsetenv("QUARVEL_SPLIT_L2P_VOCAB");
  unsetenv("QUARVEL_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION");
}

TEST(IdMapStageContext, DerivedMembersAndFreshSlots) {
  const testing::GrammarFixture f = testing::grammar_fixture(testing::LIST_QVEL);
  IdMapStageInputs in;
  in.grammar = f.analysis;
  in.tokenizer = f.tokenizer;
  const std::uint32_t n = f.num_terminals();
  in.ignore_terminal = 0;
  in.disallowed_follows = std::make_shared<const DisallowedFollows>(
      disallowed_follows_from_follow_sets(compute_terminal_follow_sets(*f.analysis), n));
  const IdMapStageContext ctx = make_id_map_stage_context(in);
  EXPECT_EQ(ctx.terminal_follows, compute_terminal_follow_sets(*f.analysis));
  EXPECT_EQ(*ctx.follows_without_ignore, follow_sets_without_terminal(*in.disallowed_follows, 0));
  ASSERT_EQ(ctx.disallowed_follow_table->size(), n);
  EXPECT_FALSE(ctx.follows_without_ignore->contains(0));
  ASSERT_NE(ctx.classification, nullptr);
  // The outer pointer is a slot to be filled later; it exists from the start, but the
  // classification inside is still null.
  EXPECT_EQ(ctx.classification->get(), nullptr);
  EXPECT_NE(ctx.l2p_cache, nullptr);
  // An empty TI output cache, not none, while the classification is unbuilt.
  ASSERT_NE(ctx.ti_output_cache, nullptr);
  EXPECT_EQ(ctx.ti_output_cache->get(), nullptr);
  // The length comes from the follow sets with terminal 0 removed, not from the sets passed in.
  EXPECT_EQ(ctx.disallowed_follows_len(), ctx.follows_without_ignore->size());
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
