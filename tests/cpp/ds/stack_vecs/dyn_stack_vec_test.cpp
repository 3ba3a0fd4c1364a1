#include "ds/stack_vecs/dyn_stack_vec.hpp"

#include <gtest/gtest.h>

#include "ds/stack_vecs/dispatch.hpp"
#include "platform/errors.hpp"

namespace quarvel::ds::stack_vecs {
namespace {

std::vector<std::uint32_t> values_of(const DynStackVec& v) { return {v.view().begin(), v.view().end()}; }

TEST(StackVecSettingsTest, ExactWholeValuesOnly) {
  using Text = std::optional<std::string>;
  struct Case { Text value; bool stackvec; bool push_mode; };
  const Case cases[] = {
      {std::nullopt, false, false}, {"arc", true, false},  {"arc_array", true, false}, {"ARC", false, false},
      {"arc ", false, false},        {"arcs", false, false}, {"eager", false, true},     {"harder", false, true},
      {"Eager", false, false},       {"hard", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_stackvec_value(c.value), c.stackvec) << c.value.value_or("<unset>");
    EXPECT_EQ(parse_push_mode_value(c.value), c.push_mode) << c.value.value_or("<unset>");
  }
}

TEST(DynStackVecTest, SharedVectorsShareArraysAndCompareByPrefix) {
  StackVecSettingsOverride shared(true, false);
  DynStackVec five = stack_vec_from_vec({1, 2, 3, 4, 5});
  DynStackVec three = five.prefix(3);
  EXPECT_EQ(three.array(), five.array());
  EXPECT_FALSE(stack_vec_eq(three, five));
  EXPECT_TRUE(stack_vec_eq(three, five.prefix(3)));
  EXPECT_TRUE(stack_vec_eq(three, stack_vec_from_vec({1, 2, 3})));  // same values, other array

  DynStackVec one = stack_vec_single(7);
  DynStackVec none = stack_vec_without_top(one);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.array(), one.array());

  DynStackVec empty = DynStackVec::empty_like(five);
  DynStackVec joined = try_append(empty, five);
  EXPECT_EQ(joined.array(), five.array());
  DynStackVec both = try_append(three, five);
  EXPECT_EQ(values_of(both), (std::vector<std::uint32_t>{1, 2, 3, 1, 2, 3, 4, 5}));
  EXPECT_EQ(both.array()->values.capacity(), 8u);
}

TEST(DynStackVecTest, InPlacePushNeedsTheSoleHolder) {
  StackVecSettingsOverride shared(true, false);
  DynStackVec four = stack_vec_from_vec({1, 2, 3, 4});
  DynStackVec two = four.prefix(2);
  // Two holders: refused, nothing changes.
  EXPECT_FALSE(two.try_push_in_place(9));
  EXPECT_EQ(values_of(two), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(four.array()->values.size(), 4u);
  four = DynStackVec();  // drop the other holder
  EXPECT_TRUE(two.try_push_in_place(9));
  EXPECT_EQ(values_of(two), (std::vector<std::uint32_t>{1, 2, 9}));
  EXPECT_EQ(two.array()->values.size(), 3u);
}

TEST(DynStackVecTest, VariantsNeverMix) {
  DynStackVec owned, shared_vec;
  {
    StackVecSettingsOverride o(false, false);
    owned = stack_vec_from_vec({1, 2});
  }
  {
    StackVecSettingsOverride s(true, false);
    shared_vec = stack_vec_from_vec({1, 2});
  }
  EXPECT_FALSE(stack_vec_eq(owned, shared_vec));
  try {
    try_append(owned, shared_vec);
    FAIL();
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), "DynStackVec: variant mismatch in try_append");
  }
  DynStackVec copy = owned;
  EXPECT_TRUE(stack_vec_eq(copy, owned));
  EXPECT_EQ(owned.without_top().size(), 1u);
}

TEST(DynStackVecTest, AssignmentTakesTheSourceVariantAndKeepsTheOwnedBuffer) {
  DynStackVec long_owned, short_owned, shared_vec;
  {
    StackVecSettingsOverride o(false, false);
    long_owned = stack_vec_from_vec({1, 2, 3, 4, 5});
    short_owned = stack_vec_from_vec({8, 9});
  }
  {
    StackVecSettingsOverride s(true, false);
    shared_vec = stack_vec_from_vec({6, 7, 8});
  }
  DynStackVec scratch = long_owned;
  const std::uint32_t* buffer = scratch.view().data();
  scratch = short_owned;
  EXPECT_EQ(values_of(scratch), (std::vector<std::uint32_t>{8, 9}));
  EXPECT_EQ(scratch.view().data(), buffer);  // no new buffer while the old one is large enough
  scratch = shared_vec;
  EXPECT_TRUE(scratch.is_shared());
  EXPECT_EQ(scratch.array(), shared_vec.array());
  EXPECT_TRUE(stack_vec_eq(scratch, shared_vec));
  scratch = long_owned;
  EXPECT_FALSE(scratch.is_shared());
  EXPECT_EQ(scratch.array(), nullptr);
  EXPECT_TRUE(stack_vec_eq(scratch, long_owned));
  EXPECT_EQ(values_of(short_owned), (std::vector<std::uint32_t>{8, 9}));  // the sources are untouched
}

}  // namespace
}  // namespace quarvel::ds::stack_vecs
