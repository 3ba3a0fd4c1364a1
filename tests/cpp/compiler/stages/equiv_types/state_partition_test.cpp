/*
 * Checks the partition that maps lexer states to classes on small hand-worked examples. A
 * partition holds three views of one relation: class_by_state, the members of each class and one
 * representative per class. The tests compare these views after building, composing, reordering
 * and splitting. NO_CLASS marks both a state without a class and a class without a representative.
 * Views that disagree are built on purpose too, and must end in InternalStop.
 */
#include "compiler/stages/equiv_types/state_partition.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages {
namespace {

constexpr std::uint32_t NONE_CLASS = NO_CLASS;
using Lists = std::vector<std::vector<std::uint32_t>>;
using Ids = std::vector<std::uint32_t>;

// The representative is the first member in state order, so class 1 with {0, 1} gets 0, and class
// 2 without members gets NO_CLASS. State 4 names class 5 of 3: it joins no member list, yet
// class_by_state keeps the 5.
TEST(StatePartition, FromClassesSkipsStatesOutsideTheClassRange) {
  StatePartition p = state_partition_from_classes({1, 1, NONE_CLASS, 0, 5}, 3);
  EXPECT_EQ(p.members, (Lists{{3}, {0, 1}, {}}));
  EXPECT_EQ(p.representatives, (Ids{3, 0, NONE_CLASS}));
  EXPECT_EQ(p.class_by_state, (Ids{1, 1, NONE_CLASS, 0, 5}));

  StatePartition none = state_partition_from_classes({0, 1}, 0);
  EXPECT_EQ(none.class_count(), 0u);
  EXPECT_TRUE(none.representatives.empty());
}

TEST(StatePartition, BuildKeepsTheGivenRepresentatives) {
  StatePartition p = build_state_partition({0, 1, 0, 7}, 2, {2, 9});
  EXPECT_EQ(p.members, (Lists{{0, 2}, {1}}));
  EXPECT_EQ(p.representatives, (Ids{2, 9}));
}

// The class a state has in the first argument indexes second.class_by_state: state 0 goes from 1
// to 0, states 1 and 5 from 0 to 2. The result takes the three classes of second, so class 1
// remains, empty.
TEST(StatePartition, ComposeMapsThroughTheSecondAndRecomputesRepresentatives) {
  StatePartition second = state_partition_from_classes({2, 0, NONE_CLASS}, 3);
  // First classes 0, 1, 2 (none), 3 (beyond second), none.
  StatePartition p = compose_state_partition(Ids{1, 0, 2, 3, NONE_CLASS, 0}, second);
  EXPECT_EQ(p.class_by_state, (Ids{0, 2, NONE_CLASS, NONE_CLASS, NONE_CLASS, 2}));
  EXPECT_EQ(p.members, (Lists{{0}, {}, {1, 5}}));
  EXPECT_EQ(p.representatives, (Ids{0, NONE_CLASS, 1}));
}

// Keys are looked up by the state that represents a class, not by class id. In the second row
// class 2 has representative 2 with key 1, the lowest, so it becomes class 0.
TEST(StatePartition, CanonicalizeOrdersStablyByRepresentativeKey) {
  struct Case {
    Ids classes;
    Ids keys;
    Ids want_classes;
    Ids want_representatives;
  };
  const Case cases[] = {
      // keys 7, 3, 3: classes 1 and 2 keep their order ahead of 0
      {{0, 1, 2}, {7, 3, 3}, {2, 0, 1}, {1, 2, 0}},
      // representative 3 of class 1 lies past the key vector: sorts as 0xFFFFFFFF
      {{0, 0, 2, 1}, {9, 9, 1}, {1, 1, 0, 2}, {2, 0, 3}},
      // one class: unchanged, none entries untouched
      {{0, NONE_CLASS, 0}, {5, 5, 5}, {0, NONE_CLASS, 0}, {0}},
  };
  for (const Case& c : cases) {
    std::uint32_t count = 0;
    for (std::uint32_t k : c.classes)
      if (k != NONE_CLASS) count = std::max(count, k + 1);
    StatePartition p = state_partition_from_classes(c.classes, count);
    canonicalize_state_partition(p, c.keys);
    EXPECT_EQ(p.class_by_state, c.want_classes);
    EXPECT_EQ(p.representatives, c.want_representatives);
    for (std::uint32_t k = 0; k < p.class_count(); ++k)
      for (std::uint32_t s : p.members[k]) EXPECT_EQ(p.class_by_state[s], k);
  }
  // An empty class (representative none) goes after every keyed class.
  StatePartition p = state_partition_from_classes({2, 0}, 3);
  canonicalize_state_partition(p, Ids{0xFFFFFFFE, 4});
  EXPECT_EQ(p.representatives, (Ids{1, 0, NONE_CLASS}));
}

// Class 0 starts as {2, 5, 9}. Taking out 2 puts 9 in its slot, so members are no longer
// ascending, and the representative changes from 2 to the new first member 9. State 2 gets the
// next class id, 1.
TEST(StatePartition, SplitOffMovesTheLastMemberIntoTheGap) {
  StatePartition p = state_partition_from_classes({NONE_CLASS, NONE_CLASS, 0, NONE_CLASS, NONE_CLASS, 0, NONE_CLASS, NONE_CLASS, NONE_CLASS, 0}, 1);
  split_off_state(p, 2);
  EXPECT_EQ(p.members, (Lists{{9, 5}, {2}}));
  EXPECT_EQ(p.representatives, (Ids{9, 2}));
  EXPECT_EQ(p.class_by_state[2], 1u);

  StatePartition before = p;
  split_off_state(p, 2);   // alone in its class
  split_off_state(p, 0);   // no class
  split_off_state(p, 77);  // no such state
  EXPECT_EQ(p, before);
}

TEST(StatePartition, BrokenLengthsStopInsteadOfReadingPastTheEnd) {
  StatePartition p = state_partition_from_classes({0, 1, 1}, 2);
  p.representatives.pop_back();
  EXPECT_THROW(split_off_state(p, 1), InternalStop);
  StatePartition q = state_partition_from_classes({0, 1, 2}, 3);
  // class_by_state still names class 2 while only two member lists are left.
  q.members.pop_back();
  EXPECT_THROW(canonicalize_state_partition(q, Ids{3, 2, 1}), InternalStop);
}

TEST(StatePartition, QuotientCheckMessages) {
  struct Case {
    StatePartition quotient;
    std::uint64_t raw;
    std::string message_start;  // empty: passes
  };
  StatePartition good = state_partition_from_classes({0, 1, 0}, 2);
  StatePartition unequal = good;
  unequal.representatives.push_back(0);
  StatePartition wrong_rep = good;
  // State 2 exists but belongs to class 0, so it cannot stand for class 1.
  wrong_rep.representatives[1] = 2;
  const Case cases[] = {
      {state_partition_from_classes({}, 0), 0, ""},
      {good, 3, ""},
      {good, 4, "global scanner-state quotient must cover every raw lexer state"},
      {unequal, 3, "global scanner-state quotient must have one representative slot per class"},
      {state_partition_from_classes({0, NONE_CLASS, 0, NONE_CLASS}, 1), 4, "global scanner-state quotient omitted raw lexer state 1"},
      {state_partition_from_classes({0, 3}, 1), 2, "global scanner-state quotient omitted raw lexer state 1"},
      {wrong_rep, 3, "global scanner-state quotient representative must belong to its class"},
  };
  for (const Case& c : cases) {
    if (c.message_start.empty()) {
      EXPECT_EQ(validate_global_scanner_state_quotient(c.quotient, c.raw), c.quotient);
      continue;
    }
    try {
      validate_global_scanner_state_quotient(c.quotient, c.raw);
      ADD_FAILURE() << "no stop for " << c.message_start;
    } catch (const InternalStop& stop) {
      // rfind from position 0 can match only at the beginning, so a message may carry more text
      // after the expected start.
      EXPECT_EQ(stop.message().rfind(c.message_start, 0), 0u) << stop.message();
    }
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages
