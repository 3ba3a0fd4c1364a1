/*
 * Replays a recorded list of merge rounds and checks the transport modes that come out: one
 * identity map for terminals that never moved, and one map for each merged terminal, composed in
 * round order. A hand-built history of three rounds is the shared input. One test replays it as it
 * stands, and another spoils one part of it at a time and compares the whole stop message. The
 * maps are small tables over scanner coordinates, so each expected image can be worked out by
 * hand.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/witness_replay.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ti_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using ti_test::stop_message;

using PartitionClasses = absl::btree_map<std::uint32_t, absl::btree_set<std::uint32_t>>;
using Mask = std::vector<std::uint8_t>;
using Reconstructs = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// Must equal the length of W1 and W2, because images() asks a map for each coordinate below it and
// the replay is told the same state count.
constexpr std::uint32_t STATES = 4;

// The table sits behind a shared pointer, so a copied round still points to the same table; the
// pointer comparison in the first test depends on that.
TransportWitness table_witness(std::vector<std::uint32_t> table) {
  return {std::make_shared<const ScannerCoordinateMap>(
      ScannerCoordinateMap{DirectCoordinates{std::make_shared<const std::vector<std::uint32_t>>(std::move(table))}})};
}

std::vector<std::uint32_t> images(const ScannerCoordinateMap& map) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t s = 0; s < STATES; ++s) out.push_back(map_scanner_coordinate(map, s));
  return out;
}

// Two permutations that do not commute, so a wrong order of composition
// shows.
const std::vector<std::uint32_t> W1{1, 2, 3, 0};
// W2 after W1 sends 0, 1, 2, 3 to 0, 2, 3, 1; the other order would give 2, 1, 3, 0.
const std::vector<std::uint32_t> W2{1, 0, 2, 3};

// Terminals 0..3 active; round 1 merges 2 into 1, round 2 merges 1 into 0,
// round 3 changes nothing (the loop always keeps its last round).
std::vector<TiMergeRound> two_merging_rounds() {
  // A round's mask is the one from before its merges: terminal 2 is still set here, is cleared in
  // the second mask, and terminal 1 is cleared in the third.
  TiMergeRound first{Mask{1, 1, 1, 1}, {PartitionClasses{{0, {0}}, {1, {1, 2}}, {3, {3}}}}, {}};
  first.transport_witnesses[{1, 2}] = table_witness(W1);
  TiMergeRound second{Mask{1, 1, 0, 1}, {PartitionClasses{{0, {0, 1}}, {3, {3}}}}, {}};
  second.transport_witnesses[{0, 1}] = table_witness(W2);
  TiMergeRound third{Mask{1, 0, 0, 1}, {PartitionClasses{{0, {0}}, {3, {3}}}}, {}};
  return {first, second, third};
}

TEST(TiWitnessReplay, ComposesTheWitnessesOfEveryRoundThatMovedAClass) {
  const std::vector<TiMergeRound> rounds = two_merging_rounds();
  const TerminalInterchangeabilityPartition final_partition{PartitionClasses{{0, {0, 1, 2}}, {3, {3}}}};
  const std::vector<TransportMode> modes =
      replay_ti_transport_witnesses(STATES, 4, Mask{1, 1, 1, 1}, final_partition, rounds);
  // The identity mode comes first, then one mode each for terminals 1 and 2. Terminal 3 stays
  // alone in its class and adds none.
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(modes[0].reconstructs, std::nullopt);
  EXPECT_EQ(images(modes[0].map), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(modes[1].reconstructs, (Reconstructs{{0, 1}}));
  EXPECT_EQ(images(modes[1].map), W2);
  // Terminal 2 moved in both rounds: round 2's witness after round 1's.
  EXPECT_EQ(modes[2].reconstructs, (Reconstructs{{0, 2}}));
  std::vector<std::uint32_t> w2_after_w1;
  // Indexing W2 by the images of W1 applies W1 first: for coordinate 0, W1 gives 1 and W2[1] gives
  // 0.
  for (const std::uint32_t s : W1) w2_after_w1.push_back(W2[s]);
  EXPECT_EQ(images(modes[2].map), w2_after_w1);
  // The member merged once keeps the round's own map, shared, not copied.
  const auto& single = std::get<DirectCoordinates>(modes[1].map.kind);
  EXPECT_EQ(single.table.get(),
            std::get<DirectCoordinates>(rounds[1].transport_witnesses.at({0, 1}).map->kind).table.get());
}

TEST(TiWitnessReplay, OneRoundAndNoMerge) {
  // Terminal 2 is inactive, so it appears in no class and gets no mode.
  TiMergeRound merge{Mask{1, 1, 0}, {PartitionClasses{{0, {0, 1}}}}, {}};
  merge.transport_witnesses[{0, 1}] = table_witness(W1);
  const std::vector<TransportMode> merged = replay_ti_transport_witnesses(
      STATES, 3, Mask{1, 1, 0}, {PartitionClasses{{0, {0, 1}}}}, {merge, TiMergeRound{Mask{1, 0, 0}, {PartitionClasses{{0, {0}}}}, {}}});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[1].reconstructs, (Reconstructs{{0, 1}}));
  EXPECT_EQ(images(merged[1].map), W1);

  // The active terminals need not be contiguous: 0 and 2 both stay unmerged, and the single
  // identity mode serves both.
  const TiMergeRound identity{Mask{1, 0, 1}, {PartitionClasses{{0, {0}}, {2, {2}}}}, {}};
  const std::vector<TransportMode> alone =
      replay_ti_transport_witnesses(STATES, 3, Mask{1, 0, 1}, identity.partition, {identity});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].reconstructs, std::nullopt);
  EXPECT_EQ(scanner_coordinate_domain(alone[0].map), STATES);
}

TEST(TiWitnessReplay, BrokenRoundsStop) {
  const Mask active{1, 1, 1, 1};
  const TerminalInterchangeabilityPartition final_partition{PartitionClasses{{0, {0, 1, 2}}, {3, {3}}}};
  const std::vector<TiMergeRound> good = two_merging_rounds();
  std::vector<TiMergeRound> wrong_mask = good, lost_witness = good, stale_member = good;
  // Terminal 2 was merged away in round 1, so a second mask that still has it set contradicts the
  // history.
  wrong_mask[1].active_before_round = Mask{1, 1, 1, 1};
  // Mask and partition stay correct, so the replay gets as far as looking up the witness for 1
  // merged into 0 and finds none.
  lost_witness[1].transport_witnesses.clear();
  // Round 2 names terminal 2, which round 1 merged away.
  stale_member[1].partition.classes = PartitionClasses{{0, {0, 1, 2}}, {3, {3}}};
  // The pair (0, 2) gets a witness, so that a missing witness cannot be the reason for this stop.
  stale_member[1].transport_witnesses[{0, 2}] = table_witness(W2);
  const struct {
    const char* name;
    std::vector<TiMergeRound> rounds;
    TerminalInterchangeabilityPartition final_partition;
    std::uint32_t terminals;
    std::string stop;
  } cases[] = {
      {"pre-merge mask", wrong_mask, final_partition, 4,
       "TI transport witness must use its historical pre-merge active mask"},
      {"lost witness", lost_witness, final_partition, 4,
       "TI replay lost an accepted round-local transport witness: rep=0 member=1 active_before_round=[1, 1, 0, 1]"},
      {"stale member", stale_member, final_partition, 4, "TI replay round must refer only to current representatives"},
      {"other final partition", good, {PartitionClasses{{0, {0, 1}}, {2, {2}}, {3, {3}}}}, 4,
       "captured TI replay rounds must reproduce the retained final partition"},
      {"mask length", good, final_partition, 5,
       "assertion `left == right` failed: TI replay mask must cover every lexer terminal\n  left: 4\n right: 5"},
  };
  // The initial mask has four entries in each case; only the last case asks for five terminals,
  // which is what makes the lengths disagree.
  for (const auto& c : cases) {
    EXPECT_EQ(stop_message([&] { replay_ti_transport_witnesses(STATES, c.terminals, active, c.final_partition, c.rounds); }),
              c.stop)
        << c.name;
  }
  // Witnesses over another state space cannot be composed.
  std::vector<TiMergeRound> other_domain = good;
  // Terminal 2 needs round 2's map composed with round 1's, and the tables now have 3 and 4
  // entries.
  other_domain[1].transport_witnesses[{0, 1}] = table_witness({0, 1, 2});
  EXPECT_EQ(stop_message([&] { replay_ti_transport_witnesses(STATES, 4, active, final_partition, other_domain); }),
            "TI scanner-coordinate composition requires equal state domains: 3 != 4");
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
