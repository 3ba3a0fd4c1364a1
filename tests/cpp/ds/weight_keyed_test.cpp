/*
 * Checks hash tables keyed by weight content and the iterator that turns nested id lists into
 * weights. Weights built separately from the same content must hash alike and find the same entry.
 */
#include "ds/weight_keyed.hpp"

#include <gtest/gtest.h>

#include "weight_fixtures.hpp"

namespace quarvel::ds {
namespace {

using testing::ts;
using testing::w;

TEST(WeightKeyedTest, ContentKeyedTables) {
  EXPECT_EQ(hash_weight_vec_key({}), 0u);
  Weight a = w({{1, 2, ts({{3, 4}})}}), b = w({{5, 5, ts({{1, 1}})}});
  WeightVecMap table;
  auto first = weight_vec_map_insert(table, {{1, a}, {2, b}}, 10);
  EXPECT_FALSE(first.found);
  auto second = weight_vec_map_insert(table, {{1, a}, {2, b}}, 11);
  EXPECT_TRUE(second.found);
  // The second insert reports the value stored by the first, and the table does not grow.
  EXPECT_EQ(second.previous, 10u);
  EXPECT_EQ(table.size(), 1u);
  // The weights repeat here, but the first number changed from 1 to 2, which makes it a different
  // key.
  EXPECT_FALSE(weight_vec_map_insert(table, {{2, a}, {2, b}}, 12).found);

  WeightPairSet pairs;
  EXPECT_FALSE(weight_pair_set_insert(pairs, {std::nullopt, 0, a, b}));
  EXPECT_FALSE(weight_pair_set_insert(pairs, {0, 0, a, b}));  // absent state differs from state 0
  EXPECT_TRUE(weight_pair_set_insert(pairs, {0, 0, a, b}));
  EXPECT_EQ(pairs.size(), 2u);

  platform::SipKey key{1, 2};
  EXPECT_EQ(hash_weight_sip(key, a), hash_weight_sip(key, w({{1, 2, ts({{3, 4}})}})));
  std::vector<WeightPair> list{{1, a}};
  EXPECT_EQ(hash_weight_pair_list(0, list), hash_weight_vec_key(list));
}

TEST(WeightKeyedTest, WeightsFromIdLists) {
  // The outer key labels a weight, the inner key is a TSID. Labels 8 and 9 have no tokens, so the
  // iterator passes over them.
  TokenSetsFromIdLists::IdLists lists;
  lists[7][2] = {5, 3, 4, 4, 9};
  lists[8];            // no inner entries
  lists[9][1] = {};    // only empty lists
  lists[10][4] = {1, 2};
  lists[10][5] = {2, 1};
  auto it = intern_token_sets_from_id_lists(std::move(lists));
  auto first = it.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 7u);
  EXPECT_EQ(first->second, w({{2, 2, ts({{3, 5}, {9, 9}})}}));
  auto second = it.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 10u);
  // {1, 2} and {2, 1} become the same token set, so TSIDs 4 and 5 merge into one run.
  EXPECT_EQ(second->second, w({{4, 5, ts({{1, 2}})}}));
  EXPECT_FALSE(it.next());
}

}  // namespace
}  // namespace quarvel::ds
