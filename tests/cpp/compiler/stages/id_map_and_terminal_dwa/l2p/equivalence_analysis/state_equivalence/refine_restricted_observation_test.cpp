/*
 * Compares refine_restricted_observation with a slow reference built straight from the definition,
 * then pins down small cases by hand. Both sides first group states into blocks, taken from an
 * optional start partition and, with `split`, divided further by own outputs and by whether a
 * state moves. They then merge blocks whose first members behave alike on the active bytes. Blocks
 * are only joined, not broken up, during that second step, so the start partition limits how fine
 * the result can get.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/refine_restricted_observation.hpp"

#include <gtest/gtest.h>

#include <map>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/partition_oracle.hpp"
#include "support/active_bytes.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using testing::ClassSet;
using testing::classes_of;

using test_support::bytes_of;

// Looks at all 256 bytes, not just the active ones: a state whose only move is on an inactive byte
// still counts as moving.
bool moves(const RawLexerTable& table, std::uint32_t s) {
  for (std::uint32_t t : row(table, s))
    if (t != NO_TARGET) return true;
  return false;
}

// Blocks built from their definition, then merged by a fixpoint over all
// pairs of blocks.
ClassSet brute_force_refine(const RawLexerTable& table, const StatePartition* start, const std::array<bool, 256>& active,
                     bool split) {
  const std::uint32_t n = table.state_count();
  std::vector<std::vector<std::uint32_t>> blocks;
  std::vector<std::uint32_t> block_of(n, NO_CLASS);
  // With `split`, states share a block only if start class, finals, futures and the moving flag
  // all agree. Without a start partition the state's own number serves as its class, so each block
  // is a single state.
  if (split) {
    std::map<std::tuple<std::uint32_t, std::vector<std::uint32_t>, std::vector<std::uint32_t>, bool>, std::uint32_t> by_key;
    for (std::uint32_t s = 0; s < n; ++s) {
      const std::uint32_t c = start ? start->class_by_state[s] : s;
      // States outside the start classes must not be grouped under NO_CLASS; they get blocks of
      // their own further down.
      if (c == NO_CLASS) continue;
      auto key = std::make_tuple(c, table.outputs[s].finals, table.outputs[s].futures, moves(table, s));
      // The block number is the block count before insertion, so blocks are numbered by first
      // appearance.
      auto [it, fresh] = by_key.try_emplace(key, static_cast<std::uint32_t>(blocks.size()));
      if (fresh) blocks.emplace_back();
      blocks[it->second].push_back(s);
      block_of[s] = it->second;
    }
  } else if (start) {
    // Without `split` the member lists are used as given, in their order. Ids out of range and
    // repeats are dropped: with six states, {3, 1, 1} becomes {3, 1} and {2, 9} becomes {2}.
    for (const auto& members : start->members) {
      std::vector<std::uint32_t> block;
      for (std::uint32_t s : members)
        if (s < n && block_of[s] == NO_CLASS) {
          block_of[s] = static_cast<std::uint32_t>(blocks.size());
          block.push_back(s);
        }
      if (!block.empty()) blocks.push_back(block);
    }
  }
  // Picks up what is left: states in no start class, or every state when there is neither a start
  // nor a split.
  for (std::uint32_t s = 0; s < n; ++s)
    if (block_of[s] == NO_CLASS) {
      block_of[s] = static_cast<std::uint32_t>(blocks.size());
      blocks.push_back({s});
    }
  const auto b = static_cast<std::uint32_t>(blocks.size());
  // Without `split` all pairs begin alike, so a block's own outputs do not matter by themselves.
  std::vector<std::vector<char>> alike(b, std::vector<char>(b, 1));
  // The first member speaks for the whole block; the moves of the others are not examined.
  auto rep = [&](std::uint32_t i) { return blocks[i].front(); };
  for (std::uint32_t i = 0; i < b; ++i)
    for (std::uint32_t j = 0; j < b; ++j)
      if (split) alike[i][j] = table.outputs[rep(i)] == table.outputs[rep(j)] && moves(table, rep(i)) == moves(table, rep(j));
  for (bool changed = true; changed;) {
    changed = false;
    for (std::uint32_t i = 0; i < b; ++i)
      for (std::uint32_t j = 0; j < b; ++j) {
        if (!alike[i][j]) continue;
        for (int byte = 0; byte < 256; ++byte) {
          if (!active[byte]) continue;
          const std::uint32_t ti = target(table, rep(i), byte), tj = target(table, rep(j), byte);
          // Target outputs are compared here as well, because without `split` two blocks can be
          // alike although their outputs differ.
          const bool ok = ti == NO_TARGET ? tj == NO_TARGET
                                          : tj != NO_TARGET && table.outputs[ti] == table.outputs[tj] &&
                                                alike[block_of[ti]][block_of[tj]];
          if (!ok) {
            // Marks only go from 1 to 0, so the sweeps must end.
            alike[i][j] = 0;
            changed = true;
            break;
          }
        }
      }
  }
  ClassSet out;
  std::vector<char> done(b, 0);
  for (std::uint32_t i = 0; i < b; ++i) {
    // At the fixpoint the relation is an equivalence, so row i lists the full class of block i.
    // Starting j at i is enough, since an earlier partner would already have marked i as done.
    if (done[i]) continue;
    std::vector<std::uint32_t> members;
    for (std::uint32_t j = i; j < b; ++j)
      if (alike[i][j]) {
        done[j] = 1;
        members.insert(members.end(), blocks[j].begin(), blocks[j].end());
      }
    std::sort(members.begin(), members.end());
    out.insert(members);
  }
  return out;
}

TEST(RefineRestrictedObservation, EqualsTheCoarsestStableBlockPartition) {
  std::mt19937 rng(104);
  const std::array<bool, 256> active = bytes_of("abcde");
  for (int trial = 0; trial < 300; ++trial) {
    const std::uint32_t n = 1 + rng() % 12;
    const RawLexerTable table = build_raw_lexer_table(testing::random_dfa(rng, n));
    const ByteClasses classes = compute_table_byte_classes(table);
    std::vector<std::uint32_t> start_classes(n);
    // About one state in five is left out of the start classes, the others fall into 0 to 3, and
    // some of these may stay empty.
    for (std::uint32_t& c : start_classes) c = rng() % 5 == 0 ? NO_CLASS : static_cast<std::uint32_t>(rng() % 4);
    const StatePartition start = state_partition_from_classes(start_classes, 4);
    for (bool split : {false, true}) {
      // The cast gives both list entries one type; a plain nullptr next to &start would not
      // deduce.
      for (const StatePartition* seed : {static_cast<const StatePartition*>(nullptr), &start}) {
        const ClassSet expected = brute_force_refine(table, seed, active, split);
        const StatePartition got = refine_restricted_observation(table, &active, seed, nullptr, split);
        EXPECT_EQ(classes_of(got), expected) << "trial " << trial << " split " << split;
        // In random_dfa 'b' copies 'a', so there are equal bytes to collapse; handing in the byte
        // classes must not change the result.
        EXPECT_EQ(classes_of(refine_restricted_observation(table, &active, seed, &classes.class_of_byte, split)),
                  expected);
        if (seed == nullptr) EXPECT_EQ(got.class_by_state[0], 0u);
      }
    }
  }
}

// Lays the rows out as 256 cells per state, cell s * 256 + b, with NO_TARGET where no move is
// given. `outputs` needs one entry per row.
RawLexerTable table_of(std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> rows,
                       std::vector<StateOutputs> outputs) {
  RawLexerTable table;
  table.outputs = std::move(outputs);
  std::vector<std::uint32_t> cells(rows.size() * 256, NO_TARGET);
  for (std::size_t s = 0; s < rows.size(); ++s)
    for (auto [b, t] : rows[s]) cells[s * 256 + b] = t;
  table.table = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
  return table;
}

TEST(RefineRestrictedObservation, EdgeCases) {
  const std::array<bool, 256> none{};
  const std::array<bool, 256> ab = bytes_of("ab");
  EXPECT_EQ(refine_restricted_observation(RawLexerTable{}, &ab, nullptr, nullptr, true), StatePartition{});

  // 0 and 1 move alike but differ in their own outputs; 2 moves only on the
  // inactive 'z'; 3 does not move.
  const RawLexerTable table = table_of({{{'a', 3}}, {{'a', 3}}, {{'z', 3}}, {}},
                                       {{{0}, {}}, {{1}, {}}, {{0}, {}}, {{0}, {}}});
  // No representative byte: one class, or the (observation, moves) pairs.
  EXPECT_EQ(classes_of(refine_restricted_observation(table, &none, nullptr, nullptr, false)),
            (ClassSet{{0, 1, 2, 3}}));
  // State 2 moves on 'z', which counts here although no byte is active, so it pairs with 0 while 3
  // stands alone.
  EXPECT_EQ(classes_of(refine_restricted_observation(table, &none, nullptr, nullptr, true)),
            (ClassSet{{0, 2}, {1}, {3}}));
  // Both 0 and 1 reach 3 on 'a', and their different own outputs are ignored without `split`.
  EXPECT_EQ(classes_of(refine_restricted_observation(table, &ab, nullptr, nullptr, false)),
            (ClassSet{{0, 1}, {2, 3}}));
  EXPECT_EQ(classes_of(refine_restricted_observation(table, &ab, nullptr, nullptr, true)),
            (ClassSet{{0}, {1}, {2}, {3}}));

  // A state outside every start class is a block of its own that may still
  // join others.
  const StatePartition partial = state_partition_from_classes({NO_CLASS, 0, 1, 1}, 2);
  // The split divides start class 1 into {2} and {3} by the moving flag; state 0 then matches
  // block {2} in outputs and flag.
  EXPECT_EQ(classes_of(refine_restricted_observation(table, &none, &partial, nullptr, true)),
            (ClassSet{{0, 2}, {1}, {3}}));

  // Members follow their blocks: blocks {0, 5} and {2} make members 0, 5, 2.
  const RawLexerTable six = table_of({{}, {{'a', 0}}, {}, {{'a', 0}}, {{'a', 0}}, {}}, std::vector<StateOutputs>(6));
  StatePartition seed;
  seed.members = {{0, 5}, {3, 1, 1}, {2, 9}};
  seed.class_by_state = {0, 1, 2, 1, 3, 0};
  const StatePartition merged = refine_restricted_observation(six, &ab, &seed, nullptr, false);
  EXPECT_EQ(merged.members, (std::vector<std::vector<std::uint32_t>>{{0, 5, 2}, {3, 1, 4}}));
  // Representatives are the first members of the leading blocks, not the lowest: 3 leads {3, 1,
  // 4}.
  EXPECT_EQ(merged.representatives, (std::vector<std::uint32_t>{0, 3}));
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
