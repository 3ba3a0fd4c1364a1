/*
 * Checks how terminals are numbered into lexer partitions and when the dynamic tokenizer gives
 * each terminal its own.
 */
#include "compiler/pipeline/tokenizer_partitions.hpp"

#include <gtest/gtest.h>

namespace quarvel::compiler::pipeline {
namespace {

using Ids = std::vector<std::uint32_t>;

TEST(PipelineTokenizerPartitions, PartitionIdsFollowFirstOccurrence) {
  EXPECT_EQ(assign_lexer_partition_ids(3, {}, false), (Ids{0, 0, 0}));
  EXPECT_EQ(assign_lexer_partition_ids(3, {{0, "json"}, {2, "json"}}, false), (Ids{0, 1, 0}));
  // Unnamed terminal 0 opens partition 0, "b" opens 1, "a" opens 2, and the second "b" returns to
  // 1.
  EXPECT_EQ(assign_lexer_partition_ids(4, {{1, "b"}, {2, "a"}, {3, "b"}}, false), (Ids{0, 1, 2, 1}));
  // A name that looks like another key does not collide with it.
  EXPECT_EQ(assign_lexer_partition_ids(2, {{0, "default"}}, false), (Ids{0, 1}));
  // With singletons on, the shared name is ignored.
  EXPECT_EQ(assign_lexer_partition_ids(3, {{0, "x"}, {2, "x"}}, true), (Ids{0, 1, 2}));
  EXPECT_EQ(assign_lexer_partition_ids(0, {}, false), Ids{});
}

TEST(PipelineTokenizerPartitions, DynamicSingletonRule) {
  EXPECT_FALSE(dynamic_tokenizer_uses_singletons(95, false, false));
  EXPECT_TRUE(dynamic_tokenizer_uses_singletons(96, false, false));
  EXPECT_TRUE(dynamic_tokenizer_uses_singletons(100, false, false));
  // Either flag alone turns the rule off, even above the limit of 96.
  EXPECT_FALSE(dynamic_tokenizer_uses_singletons(100, true, false));
  EXPECT_FALSE(dynamic_tokenizer_uses_singletons(100, false, true));
}

}  // namespace
}  // namespace quarvel::compiler::pipeline
