/*
 * Checks that a token group is represented by the bytes of its first id that the vocabulary holds,
 * stored under the group's position, and that a group without such an id gets no entry.
 */
#include "compiler/stages/id_map_and_terminal_dwa/representative_bytes.hpp"

#include <gtest/gtest.h>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

TEST(RepresentativeBytes, FirstHeldIdPerGroupKeyedByPosition) {
  auto vocab = ds::vocab_from_pairs({{5, "five"}, {42, ""}, {3, "three"}});
  // Group {7, 3} passes over the absent 7 and takes 3, while {42} gets an entry although its bytes
  // are empty.
  EXPECT_EQ(representative_token_bytes({{5, 9}, {}, {42}, {7, 3}, {9}, {3, 5}}, *vocab),
            (RepresentativeBytes{{0, "five"}, {2, ""}, {3, "three"}, {5, "three"}}));
  EXPECT_TRUE(representative_token_bytes({}, *vocab).empty());
  EXPECT_TRUE(representative_token_bytes({{5}}, *ds::vocab_from_pairs({})).empty());
  EXPECT_EQ(representative_token_bytes({{99}, {5}}, *vocab), (RepresentativeBytes{{1, "five"}}));
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
