/*
 * Tests how tokens are split into partitions by the terminals their bytes can end and begin, using
 * hand-made byte sets in place of a lexer. Each token gets a signature of terminals, tokens with
 * equal signatures move as a group, and a partition's cost depends on its token count and on the
 * intersection or union of its signatures. The expected partitions and costs are small enough to
 * work out by hand. The last test calls the cost, objective and scoring functions directly.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/l2p_cost_partition.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

// Terminal t ends and begins on byte 'a' + t, so a one-byte token of that
// byte has the signature {t}.
ClassificationByteSets letter_sets(std::uint32_t n) {
  // Only the first and last bytes are filled; the other tables stay at their defaults.
  ClassificationByteSets sets;
  sets.first_bytes.assign(n, ByteSet256{});
  sets.last_bytes.assign(n, ByteSet256{});
  for (std::uint32_t t = 0; t < n; ++t) {
    l1::byte_set_insert(sets.first_bytes[t], 'a' + t);
    l1::byte_set_insert(sets.last_bytes[t], 'a' + t);
  }
  return sets;
}

TEST(L2pCostPartition, DisjointSignaturesUnderSizeAndUnionSize) {
  auto vocab = ds::vocab_from_pairs({{10, "b"}, {11, "c"}});
  const ClassificationByteSets sets = letter_sets(3);
  // Under `Size` the cost is tokens times the size of the common signature. {1} and {2} share
  // nothing, so both tokens together cost 2 * 0 = 0 and partition 1 stays empty.
  const L2pCostPartition size = compute_l2p_cost_partition(*vocab, sets, {}, 3, 2, L2pCostFn::Size, L2pCostObjective::Max);
  EXPECT_EQ(size.partitions, (std::vector<std::vector<std::uint32_t>>{{10, 11}, {}}));
  EXPECT_EQ(size.estimated_costs, (std::vector<double>{0, 0}));
  EXPECT_EQ(size.estimated_l2p_terminals, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(size.token_l2p_terminals.at(10).members(), std::vector<std::uint64_t>{1});
  // `UnionSize` multiplies by the union instead: together the tokens would cost 2 * 2 = 4, apart
  // each costs 1 * 1, so the maximum drops to 1 by splitting them.
  const L2pCostPartition uni =
      compute_l2p_cost_partition(*vocab, sets, {}, 3, 2, L2pCostFn::UnionSize, L2pCostObjective::Max);
  EXPECT_EQ(uni.partitions, (std::vector<std::vector<std::uint32_t>>{{10}, {11}}));
  EXPECT_EQ(uni.estimated_costs, (std::vector<double>{1, 1}));
  EXPECT_EQ(uni.objective_score, 1);
}

TEST(L2pCostPartition, PairsIgnorePositionsAndHonourDisallowedFollows) {
  const ClassificationByteSets sets = letter_sets(2);
  // 'b' can end terminal 1 and 'a' can start terminal 0: the token "ab"
  // pairs (1, 0), (0, 0), (0, 1), (1, 1) whatever the byte order.
  auto vocab = ds::vocab_from_pairs({{0, "ab"}, {1, "ba"}});
  DisallowedFollows d;
  ds::BitSet no_one = ds::bitset_new_zeroed(2);
  no_one.insert(1);
  // Bars one of the four pairs. The three that remain still touch both terminals, so the signature
  // stays {0, 1}.
  d.emplace(0, no_one);
  const L2pCostPartition p = compute_l2p_cost_partition(*vocab, sets, d, 2, 1, L2pCostFn::Size, L2pCostObjective::Sum);
  EXPECT_EQ(p.token_l2p_terminals.at(0).members(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(p.token_l2p_terminals.at(1), p.token_l2p_terminals.at(0));
  DisallowedFollows all;
  ds::BitSet both = ds::bitset_new_zeroed(2);
  both.insert(0), both.insert(1);
  // With both terminals barred after both, no pair is left and the signature is empty, though the
  // bytes match as before.
  all.emplace(0, both), all.emplace(1, both);
  auto lone = ds::vocab_from_pairs({{0, "ab"}});
  EXPECT_TRUE(compute_l2p_cost_partition(*lone, sets, all, 2, 1, L2pCostFn::Size, L2pCostObjective::Sum)
                  .token_l2p_terminals.at(0)
                  .is_empty());
}

TEST(L2pCostPartition, EmptyInputsAndZeroTerminals) {
  auto empty = ds::vocab_from_pairs({});
  const ClassificationByteSets sets = letter_sets(2);
  // An empty vocabulary still yields the three requested partitions.
  const L2pCostPartition e = compute_l2p_cost_partition(*empty, sets, {}, 2, 3, L2pCostFn::Size, L2pCostObjective::Max);
  EXPECT_EQ(e.partitions.size(), 3u);
  EXPECT_EQ(e.objective_score, 0);
  auto vocab = ds::vocab_from_pairs({{4, "a"}, {2, "b"}, {9, "zz"}});
  // With zero terminals and zero partitions requested, the result is one partition of all tokens
  // in id order, here 2, 4, 9 from input 4, 2, 9, at cost 0.
  const L2pCostPartition z = compute_l2p_cost_partition(*vocab, sets, {}, 0, 0, L2pCostFn::Size, L2pCostObjective::Max);
  EXPECT_EQ(z.partitions, (std::vector<std::vector<std::uint32_t>>{{2, 4, 9}}));
  EXPECT_EQ(z.estimated_costs, std::vector<double>{0});
}

TEST(L2pCostPartition, LargestGroupsGoFirstAndSurplusPartitionsComeLast) {
  // Groups: {0} x3 tokens, {1} x1 token; P = 3, sum objective.
  auto vocab = ds::vocab_from_pairs({{1, "b"}, {2, "a"}, {3, "a"}, {4, "a"}});
  // The group of three costs 3 * 1 = 3 alone, and adding the fourth token brings that to 4 * 0 =
  // 0. Members are listed group by group, so id 1 comes after 2, 3, 4.
  const L2pCostPartition p =
      compute_l2p_cost_partition(*vocab, letter_sets(2), {}, 2, 3, L2pCostFn::Size, L2pCostObjective::Sum);
  ASSERT_EQ(p.partitions.size(), 3u);
  // {0} (weight 3) goes to partition 0; {1} then costs 0 there (empty
  // intersection, sum 0) and joins it.
  EXPECT_EQ(p.partitions[0], (std::vector<std::uint32_t>{2, 3, 4, 1}));
  EXPECT_TRUE(p.partitions[1].empty());
  EXPECT_TRUE(p.partitions[2].empty());
  // The sum over no partitions is negative zero. It compares equal to 0, so only the sign bit can
  // show it.
  EXPECT_EQ(std::signbit(l2p_cost_objective(L2pCostObjective::Sum, {})), true);
}

TEST(L2pCostPartition, CostFunctionsAndScoring) {
  // A count of 1 makes its logarithm 0 and with it the whole product: 5 * log 1 here, log 1 * log
  // 9 next.
  EXPECT_EQ(l2p_partition_cost(L2pCostFn::SizeLog, 5, 1), 0);
  EXPECT_EQ(l2p_partition_cost(L2pCostFn::LogLog, 1, 9), 0);
  EXPECT_DOUBLE_EQ(l2p_partition_cost(L2pCostFn::LogLog, 3, 4), std::log(3.0) * std::log(4.0));
  EXPECT_EQ(l2p_partition_cost(L2pCostFn::Size, 0, 9), 0);
  // A NaN cost is passed over by the maximum and does not spread to the score.
  EXPECT_EQ(l2p_cost_objective(L2pCostObjective::Max, {1, NAN, 3}), 3);
  TokenL2pTerminals sets;
  ds::BitSet a = ds::bitset_new_zeroed(4), b = ds::bitset_new_zeroed(4);
  a.insert(0), a.insert(1), b.insert(1), b.insert(2);
  sets.emplace(1, a), sets.emplace(2, b);
  // Tokens 1 and 2 share only terminal 1, and 77 has no signature. It leaves the intersection
  // alone but raises the count, so the cost is 3 * 1; by itself it gives 0 terminals and cost 0.
  const L2pPartitionScore s = score_token_partition({{1, 2, 77}, {}, {77}}, sets, L2pCostFn::Size, L2pCostObjective::Sum);
  EXPECT_EQ(s.estimated_l2p_terminals, (std::vector<std::uint64_t>{1, 0, 0}));
  EXPECT_EQ(s.estimated_costs, (std::vector<double>{3, 0, 0}));  // absent ids still count in n
  EXPECT_EQ(s.objective_score, 3);
  // The union {0, 1, 2} has three terminals and there are two tokens, hence 6.
  const L2pPartitionScore u = score_token_partition({{1, 2}}, sets, L2pCostFn::UnionSize, L2pCostObjective::Max);
  EXPECT_EQ(u.estimated_costs, std::vector<double>{6});
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
