/*
 * Compares depth-bounded state partitioning with a slow oracle that follows the definition
 * directly. `random_case` builds a small table through `random_paired_table` and adds an
 * active-byte mask and byte classes; `brute_canonical` then sorts the states into classes by
 * recursive walks, and the results of `max_length_equiv` and `kbounded_partitions_by_depth` must
 * match it exactly. Hand-built tables pin down depth by depth what a chain reveals, along with
 * empty and ill-sized input. A larger table checks that the thread count leaves the result alone.
 * The generators have constant seeds, so adding, dropping or reordering a draw changes every case
 * after it.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state/max_length.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <functional>
#include <numeric>
#include <random>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

constexpr std::array<std::uint8_t, 5> MAX_LENGTH_LETTERS = {'a', 'b', 'c', 'd', 'e'};

// Cells form one flat array with state s at offset s * 256. Bytes outside the five letters stay at
// NO_TARGET, and each letter other than 'b' gets a move in about three of four draws, so missing
// moves are common enough to matter.
RawLexerTable random_paired_table(std::mt19937& rng, std::uint32_t n) {
  RawLexerTable table;
  table.outputs.resize(n);
  std::vector<std::uint32_t> cells(std::size_t{n} * 256, NO_TARGET);
  // 'b' copies 'a' on every state, so the two share a byte class.
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint8_t b : MAX_LENGTH_LETTERS)
      if (b != 'b' && rng() % 4 != 0) cells[s * 256 + b] = rng() % n;
    cells[s * 256 + 'b'] = cells[s * 256 + 'a'];
    // Finals draw from ids 0 and 1, futures from 0 to 2. A mask that drops terminal 1 therefore
    // makes a state with finals {1} look like one with none.
    if (rng() % 3 == 0) table.outputs[s].finals = {static_cast<std::uint32_t>(rng() % 2)};
    if (rng() % 2 == 0) table.outputs[s].futures = {static_cast<std::uint32_t>(rng() % 3)};
  }
  table.table = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
  return table;
}

// Whether every string of at most `depth` active bytes walks p and q alike:
// the same label at every step, and a missing move at the same point.
bool alike_within(const RawLexerTable& table, std::span<const std::uint32_t> labels,
                  const std::array<bool, 256>& active, std::uint32_t p, std::uint32_t q, std::uint64_t depth) {
  // Labels are compared before the depth test, so at depth 0 two states are alike exactly when
  // their labels are equal.
  if (labels[p] != labels[q]) return false;
  if (depth == 0) return true;
  for (int b = 0; b < 256; ++b) {
    if (!active[b]) continue;
    const std::uint32_t tp = target(table, p, static_cast<std::uint8_t>(b));
    const std::uint32_t tq = target(table, q, static_cast<std::uint8_t>(b));
    // A move missing on one side only is a difference in itself, seen one step earlier than any
    // label behind it. Moves missing on both sides agree and end that branch.
    if ((tp == NO_TARGET) != (tq == NO_TARGET)) return false;
    // Each call lowers the depth, so cycles in the table still end. The work can grow by a factor
    // of five per step, since only the five letters have moves, which is why the random tests keep
    // the depth at 4 or less.
    if (tp != NO_TARGET && !alike_within(table, labels, active, tp, tq, depth - 1)) return false;
  }
  return true;
}

// Maps each state to the lowest state it is alike with, or to itself. Candidates are tried in
// ascending order and the first match wins, and because likeness at a fixed depth is an
// equivalence, a whole class gets the same number. Labels {0, 0, 1} at depth 0 give {0, 0, 2}.
std::vector<std::uint32_t> brute_canonical(const RawLexerTable& table, std::span<const std::uint32_t> labels,
                                           const std::array<bool, 256>& active, std::uint64_t depth) {
  std::vector<std::uint32_t> map(table.state_count());
  for (std::uint32_t s = 0; s < table.state_count(); ++s) {
    map[s] = s;
    for (std::uint32_t r = 0; r < s; ++r) {
      if (alike_within(table, labels, active, r, s, depth)) {
        map[s] = r;
        break;
      }
    }
  }
  return map;
}

// Initial labels of `max_length_equiv`: active outputs and whether any move exists.
std::vector<std::uint32_t> output_key_labels(const RawLexerTable& table, const std::vector<std::uint8_t>& active) {
  std::vector<std::tuple<std::vector<std::uint32_t>, std::vector<std::uint32_t>, bool>> keys;
  std::vector<std::uint32_t> labels;
  for (std::uint32_t s = 0; s < table.state_count(); ++s) {
    auto keep = [&](const std::vector<std::uint32_t>& ids) {
      std::vector<std::uint32_t> out;
      for (std::uint32_t t : ids)
        if (t < active.size() && active[t]) out.push_back(t);
      return out;
    };
    bool moves = false;
    // The whole row counts here, whatever bytes are active: a state whose only move is on an
    // inactive byte still differs from a state with no move.
    for (std::uint32_t t : row(table, s)) moves |= t != NO_TARGET;
    auto key = std::make_tuple(keep(table.outputs[s].finals), keep(table.outputs[s].futures), moves);
    auto it = std::find(keys.begin(), keys.end(), key);
    // The index is taken before the push: for a new key it equals the old size of `keys`, and the
    // push may invalidate `it`.
    labels.push_back(static_cast<std::uint32_t>(it - keys.begin()));
    if (it == keys.end()) keys.push_back(key);
  }
  return labels;
}

struct Case {
  RawLexerTable table;
  std::array<bool, 256> active{};
  ByteClasses classes;
};

Case random_case(std::mt19937& rng) {
  Case c;
  c.table = random_paired_table(rng, 1 + rng() % 9);
  // 'a' and 'b' are switched on independently although they share a class, so a class may have
  // only some of its bytes active.
  for (std::uint8_t b : MAX_LENGTH_LETTERS) c.active[b] = rng() % 5 != 0;
  c.active['z'] = true;  // active, but no state moves on it
  c.classes = compute_table_byte_classes(c.table);
  return c;
}

TEST(MaxLengthEquiv, MatchesBruteForceInBothVariants) {
  std::mt19937 rng(58);
  const std::vector<std::uint8_t> active_terminals = {1, 0, 1};
  for (int round = 0; round < 300; ++round) {
    const Case c = random_case(rng);
    const std::uint32_t n = c.table.state_count();
    const std::uint64_t k = rng() % 5;
    std::vector<std::uint64_t> queries;
    // Half the rounds query every state in order; the others draw six with repeats, so duplicates,
    // gaps and unsorted input are covered.
    if (rng() % 2) {
      for (std::uint32_t s = 0; s < n; ++s) queries.push_back(s);
    } else {
      for (int i = 0; i < 6; ++i) queries.push_back(rng() % n);
    }
    const std::vector<std::uint32_t> canonical =
        brute_canonical(c.table, output_key_labels(c.table, active_terminals), c.active, k);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t q : queries) {
      // The representative is the lowest member among the queries, not the lowest state of the
      // class. If states 0, 1 and 2 are alike and the queries are {2, 1, 2}, the answer is {1, 1,
      // 1}.
      std::uint64_t rep = q;
      for (std::uint64_t other : queries)
        if (canonical[other] == canonical[q]) rep = std::min(rep, other);
      expected.push_back(rep);
    }
    const ActiveTerminals terminals = active_terminals;
    for (MaxLengthRefineMode mode : {MaxLengthRefineMode::Sorted, MaxLengthRefineMode::Interned,
                                     MaxLengthRefineMode::Auto})
      EXPECT_EQ(max_length_equiv(c.table, queries, k, &terminals, &c.active, &c.classes.class_of_byte, "test", mode),
                expected)
          << "round " << round;
  }
}

TEST(KboundedPartitionsByDepth, MatchesBruteForceAtEveryDepth) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const Case c = random_case(rng);
    const std::uint32_t n = c.table.state_count();
    std::vector<std::uint32_t> labels(n);
    const std::uint32_t label_count = 1 + rng() % 3;
    // The first states take labels 0, 1, 2 in turn, so every value below `dense_count` occurs.
    // With two states and a `label_count` of 3 the labels are {0, 1}.
    for (std::uint32_t s = 0; s < n; ++s) labels[s] = s < label_count ? s : rng() % label_count;
    const std::uint32_t dense_count = std::min(label_count, n);
    for (std::uint32_t& l : labels) l %= dense_count;
    const std::uint64_t k = rng() % 5;
    for (MaxLengthRefineMode mode : {MaxLengthRefineMode::Sorted, MaxLengthRefineMode::Interned}) {
      const std::vector<CanonicalMap> maps =
          kbounded_partitions_by_depth(c.table, k, labels, &c.active, &c.classes.class_of_byte, mode);
      // One map for each depth from 0 to k. The check must stop the test on failure, because the
      // loop below indexes up to k.
      ASSERT_EQ(maps.size(), k + 1);
      for (std::uint64_t d = 0; d <= k; ++d)
        EXPECT_EQ(*maps[d], brute_canonical(c.table, labels, c.active, d)) << "round " << round << " depth " << d;
    }
  }
}

// A chain that differs only at its far end: k bounds what is seen, and the
// maps past the stable depth share one array.
TEST(KboundedPartitionsByDepth, ChainSplitsOneStatePerDepthThenRepeats) {
  RawLexerTable table;
  const std::uint32_t n = 5;  // 0 -a-> 1 -a-> 2 -a-> 3 -a-> 4; only 4 is labelled apart
  table.outputs.resize(n);
  std::vector<std::uint32_t> cells(n * 256, NO_TARGET);
  for (std::uint32_t s = 0; s + 1 < n; ++s) cells[s * 256 + 'a'] = s + 1;
  // The loop on state 4 gives every state a move on 'a', so the labels alone tell states apart.
  cells[4 * 256 + 'a'] = 4;
  table.table = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
  const std::vector<std::uint32_t> labels = {0, 0, 0, 0, 1};
  std::array<bool, 256> active{};
  active['a'] = true;
  const std::vector<CanonicalMap> maps = kbounded_partitions_by_depth(table, 9, labels, &active, nullptr);
  ASSERT_EQ(maps.size(), 10u);
  EXPECT_EQ(*maps[0], (std::vector<std::uint32_t>{0, 0, 0, 0, 4}));
  // One step takes state 3 to the label 1 of state 4, while 0, 1 and 2 still see label 0. State 2
  // splits off at depth 2 and state 1 at depth 3, which leaves 0 alone as well.
  EXPECT_EQ(*maps[1], (std::vector<std::uint32_t>{0, 0, 0, 3, 4}));
  EXPECT_EQ(*maps[3], (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  // The maps themselves are compared here, not the arrays behind them as above, so equal contents
  // in separate arrays would not be enough.
  for (std::size_t d = 5; d < maps.size(); ++d) EXPECT_EQ(maps[d], maps[4]);

  // Inactive 'a': nothing refines, depth 0 repeats; k = 0 gives one map.
  const std::array<bool, 256> none{};
  const std::vector<CanonicalMap> flat = kbounded_partitions_by_depth(table, 3, labels, &none, nullptr);
  for (const CanonicalMap& m : flat) EXPECT_EQ(m, flat[0]);
  EXPECT_EQ(kbounded_partitions_by_depth(table, 0, labels, &active, nullptr).size(), 1u);

  table.outputs[4].finals = {0};
  // With k = 1, state 3 sees the output of state 4 and stands alone, while 1 and 2 step to states
  // without outputs. Their representative is 1, since state 0 is alike but not queried.
  EXPECT_EQ(max_length_equiv(table, std::vector<std::uint64_t>{3, 2, 1, 2}, 1, nullptr, &active, nullptr, "t"),
            (std::vector<std::uint64_t>{3, 1, 1, 1}));
  EXPECT_TRUE(max_length_equiv(table, {}, 2, nullptr, &active, nullptr, "t").empty());

  // Two labels for five states must stop the call. A table without states, in contrast, gives a
  // single map even though k is 4.
  const std::vector<std::uint32_t> short_labels = {0, 0};
  EXPECT_THROW(kbounded_partitions_by_depth(table, 1, short_labels, &active, nullptr), InternalStop);
  EXPECT_EQ(kbounded_partitions_by_depth(RawLexerTable{}, 4, {}, &active, nullptr).size(), 1u);
}

TEST(MaxLengthEquiv, ClassesDoNotDependOnTheThreadCount) {
  std::mt19937 rng(11);
  RawLexerTable table = random_paired_table(rng, 3000);
  std::array<bool, 256> active{};
  for (std::uint8_t b : MAX_LENGTH_LETTERS) active[b] = true;
  std::vector<std::uint64_t> queries(3000);
  std::iota(queries.begin(), queries.end(), 0);
  auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    std::vector<std::uint64_t> reps;
    // `execute` returns only after the lambda has finished, so `reps` is filled before it is
    // returned, and parallel work inside it is limited to the slots of this arena.
    arena.execute([&] { reps = max_length_equiv(table, queries, 6, nullptr, &active, nullptr, "t"); });
    return reps;
  };
  EXPECT_EQ(run(1), run(4));
}

TEST(ClassRepresentativeBytes, LowestActiveBytePerClass) {
  ByteClassMap classes{};
  classes['a'] = classes['b'] = 2;
  classes['c'] = 1;
  std::array<bool, 256> active{};
  active['b'] = active['a'] = active['c'] = true;
  // The order follows the class number, not the byte: 'c' of class 1 comes before 'a', which
  // stands for class 2 ahead of 'b'.
  EXPECT_EQ(collect_class_representative_bytes(&active, &classes), (std::vector<std::uint8_t>{'c', 'a'}));
  EXPECT_EQ(collect_class_representative_bytes(&active, nullptr), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // Without a mask every byte counts, so class 0, which holds all bytes not assigned above,
  // appears too and is represented by byte 0.
  EXPECT_EQ(collect_class_representative_bytes(nullptr, &classes), (std::vector<std::uint8_t>{0, 'c', 'a'}));
  EXPECT_EQ(parse_max_length_refine_mode(" Sorted "), MaxLengthRefineMode::Sorted);
  EXPECT_EQ(parse_max_length_refine_mode("INTERNED"), MaxLengthRefineMode::Interned);
  // An unknown word falls back to Auto instead of stopping, while case and surrounding spaces are
  // ignored.
  EXPECT_EQ(parse_max_length_refine_mode("fast"), MaxLengthRefineMode::Auto);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
