/*
 * Checks how merge rounds act on a partition that maps each representative terminal to the set it
 * stands for, itself included. The tests start from a byte mask of active terminals or a
 * hand-written class map, apply a round, and turn the outcome back into a mask. They then cover
 * rounds that do not match the partition and the acceptance of a single member together with its
 * coordinate witness.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/round_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ti_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using ti_test::stop_message;

using PartitionClasses = absl::btree_map<std::uint32_t, absl::btree_set<std::uint32_t>>;

TerminalInterchangeabilityPartition partition_from(PartitionClasses classes) { return {std::move(classes)}; }

// The table length is the map's domain, which is why a map built for 4 states must later report a
// domain of 4 from the stored witness.
ScannerCoordinateMap identity_coordinates(std::uint32_t states) {
  std::vector<std::uint32_t> table(states);
  for (std::uint32_t s = 0; s < states; ++s) table[s] = s;
  return {DirectCoordinates{std::make_shared<const std::vector<std::uint32_t>>(std::move(table))}};
}

// The loop's fixed point: an identity round changes nothing and its mask is
// the mask it ran on.
TEST(TiMergeRounds, IdentityRoundIsAFixedPoint) {
  // Each nonzero byte becomes a singleton class under its own index, so 0, 2 and 3 get one while 1
  // and 4 appear nowhere.
  const std::vector<std::uint8_t> active{1, 0, 1, 1, 0};
  const TerminalInterchangeabilityPartition cumulative = identity_ti_partition(active);
  EXPECT_EQ(cumulative.classes, (PartitionClasses{{0, {0}}, {2, {2}}, {3, {3}}}));
  const TerminalInterchangeabilityPartition next = apply_ti_merge_round(cumulative, cumulative);
  EXPECT_EQ(next.classes, cumulative.classes);
  EXPECT_EQ(ti_representative_mask(next, 5), active);
  EXPECT_EQ(restrict_active_mask_to_representatives(next, active), active);
}

// Merging {a, b} under b over a -> {a, c}, b -> {b}, with a = 0, b = 1,
// c = 2; a terminal the round does not name drops out.
TEST(TiMergeRounds, RoundComposesWithTheCumulativeClasses) {
  const auto current = partition_from({{0, {0, 2}}, {1, {1}}, {3, {3}}});
  const auto round = partition_from({{1, {0, 1}}, {3, {3}}});
  const TerminalInterchangeabilityPartition merged = apply_ti_merge_round(current, round);
  EXPECT_EQ(merged.classes, (PartitionClasses{{1, {0, 1, 2}}, {3, {3}}}));
  EXPECT_EQ(ti_representative_mask(merged, 4), (std::vector<std::uint8_t>{0, 1, 0, 1}));
  // Bytes the partition does not name keep their value, 2 included.
  const std::vector<std::uint8_t> active{1, 1, 1, 1, 2};
  EXPECT_EQ(restrict_active_mask_to_representatives(merged, active), (std::vector<std::uint8_t>{0, 1, 0, 1, 2}));
  // An empty partition still yields a mask of the requested length, all zero.
  EXPECT_EQ(ti_representative_mask({}, 3), (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(TiMergeRounds, BrokenRoundsStop) {
  const auto current = partition_from({{1, {0, 1}}, {2, {2}}});
  const struct {
    PartitionClasses round;
    std::string stop;
  } cases[] = {
      {{{0, {0}}, {1, {1}}}, "TI round must refer only to visible representatives"},  // 0 merged away
      {{{1, {2}}}, "assertion failed: members.contains(&new_representative)"},
  };
  // In the second case terminal 2 is visible, so the lookup succeeds, but the union collected for
  // key 1 is just {2} and lacks 1 itself.
  for (const auto& c : cases) {
    EXPECT_EQ(stop_message([&] { apply_ti_merge_round(current, partition_from(c.round)); }), c.stop);
  }
  EXPECT_EQ(stop_message([&] { apply_ti_merge_round({}, partition_from({{2, {2}}})); }),
            "TI round must refer only to visible representatives");
  // Representative 2 needs a mask of at least three bytes. Here, and for the empty mask below,
  // just the fact of stopping is checked, not the text.
  EXPECT_NE(stop_message([&] { ti_representative_mask(current, 2); }), "");
  EXPECT_NE(stop_message([&] { restrict_active_mask_to_representatives(current, std::vector<std::uint8_t>{}); }),
            "");
}

TEST(TiMergeRounds, AcceptingAMemberMovesItAndKeepsItsWitness) {
  TerminalInterchangeabilityPartition partition = identity_ti_partition(std::vector<std::uint8_t>{1, 1, 1});
  TransportWitnessMap witnesses;
  accept_ti_member(partition, witnesses, 0, 2, identity_coordinates(4), "unused");
  EXPECT_EQ(partition.classes, (PartitionClasses{{0, {0, 2}}, {1, {1}}}));
  ASSERT_EQ(witnesses.size(), 1u);
  // The witness key is (representative, member) in that order.
  const TransportWitness& witness = witnesses.at({0, 2});
  ASSERT_TRUE(witness.map);
  EXPECT_EQ(scanner_coordinate_domain(*witness.map), 4u);
  // Terminal 2 lost its own entry when 0 took it in, so it can no longer act as a representative.
  // The text of the stop is the one the caller passes in.
  EXPECT_EQ(stop_message([&] { accept_ti_member(partition, witnesses, 2, 1, identity_coordinates(4), "TI representative must retain its singleton partition entry"); }),
            "TI representative must retain its singleton partition entry");
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
