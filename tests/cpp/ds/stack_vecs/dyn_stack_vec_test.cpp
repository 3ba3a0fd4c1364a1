/*
 * Exercises the stack vector in its two variants, owned buffers and shared arrays, together with
 * the settings that choose between them and the block pool for records. Settings overrides are
 * scoped objects, and a vector keeps the variant it was created with after the override ends.
 * Identity checks on arrays and buffers show where values are shared, reused or copied. The pool
 * test moves blocks between threads that then end.
 */
#include "ds/stack_vecs/dyn_stack_vec.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ds/stack_vecs/dispatch.hpp"
#include "ds/stack_vecs/record_pool.hpp"
#include "platform/errors.hpp"

namespace quarvel::ds::stack_vecs {
namespace {

std::vector<std::uint32_t> values_of(const DynStackVec& v) { return {v.view().begin(), v.view().end()}; }

// Matching is exact: "ARC", "arc " with a trailing space and "arcs" turn nothing on, and neither
// does an unset value.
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
  // A prefix is a shorter view of the same array, so equality has to look at the visible length
  // and values and not at the array alone.
  DynStackVec three = five.prefix(3);
  EXPECT_EQ(three.array(), five.array());
  EXPECT_FALSE(stack_vec_eq(three, five));
  EXPECT_TRUE(stack_vec_eq(three, five.prefix(3)));
  EXPECT_TRUE(stack_vec_eq(three, stack_vec_from_vec({1, 2, 3})));  // same values, other array

  DynStackVec one = stack_vec_single(7);
  // Removing the only value leaves an empty view that still holds the array.
  DynStackVec none = stack_vec_without_top(one);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.array(), one.array());

  DynStackVec empty = DynStackVec::empty_like(five);
  // Appending to an empty vector can hand back the right operand's array without copying.
  DynStackVec joined = try_append(empty, five);
  EXPECT_EQ(joined.array(), five.array());
  // Neither side is empty, so a new array is made, sized exactly for 3 + 5 = 8 values.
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
  // With the other holder gone, two is the sole holder of an array that still stores 1, 2, 3, 4
  // while showing only 1, 2. The push has to cut the hidden 3 and 4 before adding 9, which leaves
  // three stored values.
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
  // Equal values do not make vectors of different variants equal, and appending across variants
  // stops with an error instead of converting one side.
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
  // The address is remembered to show that assigning two values over five reuses the storage.
  const std::uint32_t* buffer = scratch.view().data();
  scratch = short_owned;
  EXPECT_EQ(values_of(scratch), (std::vector<std::uint32_t>{8, 9}));
  EXPECT_EQ(scratch.view().data(), buffer);  // no new buffer while the old one is large enough
  // Assignment replaces the variant too: from here scratch shares the source's array, and the next
  // assignment turns it back into an owned vector without one.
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

// The pool hands a freed block of its size back before asking the heap
// (where it is on), keeps sizes apart, and serves blocks freed on another
// thread than their maker's; threads that end with full lists give them back.
TEST(RecordPoolTest, FreedBlocksComeBackPerSizeAndThread) {
  void* a = RecordPool<48>::allocate();
  RecordPool<48>::release(a);
  void* b = RecordPool<48>::allocate();
  // Only with the pool on must the block freed last come straight back; the plain heap promises no
  // such thing.
  if (RECORD_POOL_ON) EXPECT_EQ(a, b);
  void* other = RecordPool<96>::allocate();
  EXPECT_NE(other, b);
  RecordPool<96>::release(other);

  // Blocks made here, freed (and reused) on workers that then end.
  std::vector<void*> made;
  for (int i = 0; i < 3000; ++i) made.push_back(RecordPool<48>::allocate());
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&made, w] {
      // Worker w frees indices w, w + 3, w + 6 and so on: 1000 blocks each, with no block freed
      // twice.
      for (std::size_t i = static_cast<std::size_t>(w); i < made.size(); i += 3) RecordPool<48>::release(made[i]);
      for (int round = 0; round < 1000; ++round) {
        auto* p = static_cast<std::uint64_t*>(RecordPool<48>::allocate());
        p[0] = static_cast<std::uint64_t>(round);
        // Six 64-bit words fill the 48 bytes, so p[0] and p[5] touch both ends. A block handed to
        // two threads at once could show up as a mismatch.
        p[5] = ~p[0];
        EXPECT_EQ(p[5], ~p[0]);
        RecordPool<48>::release(p);
      }
    });
  }
  for (auto& t : workers) t.join();
  RecordPool<48>::release(b);
}

// Owned runs keep their values across the buffer classes and past them.
TEST(DynStackVecTest, OwnedRunsGrowAcrossBufferClasses) {
  StackVecSettingsOverride owned(false, false);
  DynStackVec v = stack_vec_single(0);
  std::vector<std::uint32_t> expected{0};
  for (std::uint32_t i = 1; i < 200; ++i) {
    v.push_owned(i);
    expected.push_back(i);
    // The checks fall at lengths 4, 8, 64, 65 and 200.
    if (i == 3 || i == 7 || i == 63 || i == 64 || i == 199) EXPECT_EQ(values_of(v), expected) << i;
  }
  // 60 + 5 values give 65. Index 59 is the last value from the prefix and index 64 the last one
  // appended.
  DynStackVec joined = try_append(v.prefix(60), stack_vec_from_vec({7, 8, 9, 10, 11}));
  ASSERT_EQ(joined.size(), 65u);
  EXPECT_EQ(joined[64], 11u);
  EXPECT_EQ(joined[59], 59u);
  v.truncate(2);
  EXPECT_EQ(values_of(v), (std::vector<std::uint32_t>{0, 1}));
}

}  // namespace
}  // namespace quarvel::ds::stack_vecs
