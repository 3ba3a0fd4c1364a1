/*
 * Checks the dense lexer table of 256 columns per state and what is derived from it: pruning
 * against active terminals, grouping of bytes with equal columns, self-loop bytes and counts of
 * distinct successors. Apart from the empty lexer, the lexers come from short specs through dfa_of
 * and go into build_raw_lexer_table, whose result is then the input or the yardstick for the
 * derived forms. Some byte class tests skip the lexer and pass cells and column keys directly.
 * Inputs whose sizes or targets do not fit have to end in InternalStop.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

struct StateSpec {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> moves;
  std::vector<std::uint32_t> finals, futures;
};

// `terminals` is the size of the id space for both output sets, so it has to exceed the largest
// terminal in the specs; the pruning test passes 10 because it uses terminal 9.
automata::lexer::DFA dfa_of(const std::vector<StateSpec>& specs, std::uint64_t terminals = 4) {
  automata::lexer::DFA dfa;
  for (const StateSpec& spec : specs) {
    automata::lexer::DfaState& state = dfa.states.emplace_back();
    for (auto [b, t] : spec.moves) state.transitions.push_back({b, t});
    // Specs may list moves in any order, and the random test adds byte 0 after the letters.
    // Sorting gives the lexer ascending transitions whatever the order was.
    std::sort(state.transitions.begin(), state.transitions.end(),
              [](const auto& x, const auto& y) { return x.byte < y.byte; });
    state.finalizers = automata::lexer::GroupSet::from_ids(terminals, spec.finals);
    state.possible_future = automata::lexer::GroupSet::from_ids(terminals, spec.futures);
  }
  return dfa;
}

TEST(RawLexerTable, EmptyLexer) {
  const automata::lexer::DFA empty;
  const RawLexerTable raw = build_raw_lexer_table(empty);
  EXPECT_EQ(raw.state_count(), 0u);
  EXPECT_TRUE(raw.table->empty());
  EXPECT_EQ(raw.start, 0u);
  EXPECT_TRUE(prune_dead_transitions(raw.outputs, raw.cells())->empty());
  EXPECT_TRUE(states_with_outgoing_edges(raw).empty());
}

// 0 -a-> 1 -b-> 2; 1 -c-> 3; 3 completes only terminal 3 (inactive); 4 is
// live but every move of it leads into the dead state 3.
TEST(RawLexerTable, PruningCutsMovesIntoDeadStatesInOnePass) {
  const automata::lexer::DFA dfa = dfa_of({{{{'a', 1}}, {}, {0, 1}},
                                           {{{'b', 2}, {'c', 3}}, {}, {0}},
                                           {{}, {0}, {0}},
                                           {{{'x', 4}}, {3}, {3}},
                                           {{{'y', 3}}, {}, {1, 9}}},
                                          10);
  // Terminals 0 and 1 are active and 2 is switched off.
  const std::vector<std::uint8_t> active = {1, 1, 0};  // terminal 3 and 9 beyond the flags
  const RawLexerTable raw = build_raw_lexer_table(dfa);
  EXPECT_EQ(raw.outputs[3].finals, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(target(raw, 1, 'c'), 3u);

  const RawLexerTable pruned = build_pruned_lexer_table(dfa, active);
  EXPECT_TRUE(pruned.outputs[3].finals.empty());
  // State 4 had the futures 1 and 9. Only the inactive one is removed, and the remaining terminal
  // 1 keeps the state live.
  EXPECT_EQ(pruned.outputs[4].futures, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(target(pruned, 1, 'b'), 2u);
  // State 3 has lost its only terminal, so the move into it is cut. Liveness comes from a state's
  // own outputs: 3 counts as dead even though its move on 'x' leads to the live state 4.
  EXPECT_EQ(target(pruned, 1, 'c'), NO_TARGET);
  for (std::uint32_t t : row(pruned, 3)) EXPECT_EQ(t, NO_TARGET);  // dead: row emptied, number kept
  for (std::uint32_t t : row(pruned, 4)) EXPECT_EQ(t, NO_TARGET);  // live with an empty row
  EXPECT_TRUE(pruned.outputs[4].live());
  EXPECT_EQ(states_with_outgoing_edges(pruned), (std::vector<std::uint8_t>{1, 1, 0, 0, 0}));

  const RawLexerTable from_dense = build_pruned_lexer_table_from_dense(raw.table, dfa, active);
  EXPECT_EQ(*from_dense.table, *pruned.table);
  EXPECT_EQ(from_dense.outputs, pruned.outputs);
  EXPECT_EQ(target(raw, 1, 'c'), 3u);  // the given array is left alone
}

TEST(RawLexerTable, BrokenInputsStop) {
  // The single state moves to a state 7 that does not exist. Building the raw table accepts this,
  // and the stop comes when pruning looks up the target.
  const automata::lexer::DFA dfa = dfa_of({{{{'a', 7}}, {0}, {0}}});
  const RawLexerTable raw = build_raw_lexer_table(dfa);
  EXPECT_THROW(prune_dead_transitions(raw.outputs, raw.cells()), InternalStop);  // target beyond the states
  // One cell more than the single row needs, so the length does not match the number of states.
  std::vector<std::uint32_t> longer(257, NO_TARGET);
  EXPECT_THROW(prune_dead_transitions(raw.outputs, longer), InternalStop);
  EXPECT_THROW(build_lexer_table_byte_classes(dfa, std::make_shared<const std::vector<std::uint32_t>>(longer)),
               InternalStop);
  // Two rows need 512 cells and only 256 are given.
  EXPECT_THROW(compute_byte_classes(std::vector<std::uint32_t>(256, 0), 2, column_keys({})), InternalStop);
  EXPECT_THROW(target(raw, 1, 0), InternalStop);
  EXPECT_THROW(row(raw, 1), InternalStop);
}

TEST(ByteClasses, Extremes) {
  const std::vector<std::uint32_t> same(3 * 256, 5);
  const ByteClasses one = compute_byte_classes(same, 3, column_keys(same));
  EXPECT_EQ(one.class_count, 1u);
  for (std::uint8_t c : one.class_of_byte) EXPECT_EQ(c, 0);

  std::vector<std::uint32_t> distinct(256);
  // The cells run from 1000 for byte 0 down to 745 for byte 255. Classes are numbered by rising
  // key, so byte 255 gets class 0 and byte 0 gets class 255.
  for (std::uint32_t b = 0; b < 256; ++b) distinct[b] = 1000 - b;  // keys fall as the byte rises
  const ByteClasses all = compute_byte_classes(distinct, 1, column_keys(distinct));
  EXPECT_EQ(all.class_count, 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(all.class_of_byte[b], 255 - b);  // numbered by key, not by byte

  // Rows = 0: keys alone decide.
  std::array<std::uint64_t, 256> keys{};
  // Bytes divisible by 3 have the larger key 7 and so form class 1; the others, with key 2, form
  // class 0. The cells passed along differ for every byte, but with zero rows they are not
  // compared.
  for (int b = 0; b < 256; ++b) keys[b] = b % 3 == 0 ? 7 : 2;
  const ByteClasses by_key = compute_byte_classes(distinct, 0, keys);
  EXPECT_EQ(by_key.class_count, 2u);
  EXPECT_EQ(by_key.class_of_byte[0], 1);
  EXPECT_EQ(by_key.class_of_byte[1], 0);
}

TEST(ByteClasses, EqualKeysWithUnequalColumnsSplit) {
  std::vector<std::uint32_t> table(256, 0);
  // The columns hold 1 for 'a' and 'b', 2 for 'c' and 0 for every other byte, which makes three
  // classes. Had the keys been trusted alone, all bytes would have fallen into one.
  table['a'] = 1;
  table['b'] = 1;
  table['c'] = 2;
  std::array<std::uint64_t, 256> keys{};  // every key equal: only the columns split
  const ByteClasses classes = compute_byte_classes(table, 1, keys);
  EXPECT_EQ(classes.class_count, 3u);
  EXPECT_EQ(classes.class_of_byte['a'], classes.class_of_byte['b']);
  EXPECT_NE(classes.class_of_byte['a'], classes.class_of_byte['c']);
  EXPECT_NE(classes.class_of_byte['a'], classes.class_of_byte['z']);
}

// The compile-wide classes key the columns from the transitions alone; on
// random lexers they equal the classes of the table's own column keys.
TEST(ByteClasses, LexerTableClassesEqualTableClasses) {
  std::mt19937 rng(58);
  for (int round = 0; round < 50; ++round) {
    // There are 1 to 9 states, and targets are drawn modulo n, so each move stays inside the
    // lexer. With n = 1 every move is a self loop.
    const std::uint32_t n = 1 + rng() % 9;
    std::vector<StateSpec> specs(n);
    for (StateSpec& spec : specs) {
      // Bytes 0 and 255 are included to reach the first and last columns. Each byte is left out
      // about one time in three, which leaves gaps of NO_TARGET in the rows.
      for (int b : {int{'a'}, int{'b'}, int{'c'}, int{'d'}, int{'e'}, 0, 255})
        if (rng() % 3 != 0) spec.moves.emplace_back(static_cast<std::uint8_t>(b), rng() % n);
      if (rng() % 2) spec.finals = {static_cast<std::uint32_t>(rng() % 4)};
    }
    const automata::lexer::DFA dfa = dfa_of(specs);
    const RawLexerTable raw = build_raw_lexer_table(dfa);
    const LexerTableByteClasses built = build_lexer_table_byte_classes(dfa, raw.table);
    const ByteClasses expected = compute_table_byte_classes(raw);
    EXPECT_EQ(built.byte_class.class_of_byte, expected.class_of_byte);
    EXPECT_EQ(built.byte_class.class_count, expected.class_count);
    // Pointer equality: the given table is shared and not copied.
    EXPECT_EQ(built.table, raw.table);
    // A byte without a move reads NO_TARGET, which equals no state number, so it must be absent
    // from the self-loop set.
    for (std::uint32_t s = 0; s < n; ++s)
      for (int b = 0; b < 256; ++b)
        EXPECT_EQ((*built.self_loop_bytes)[s].contains(static_cast<std::uint8_t>(b)),
                  target(raw, s, static_cast<std::uint8_t>(b)) == s);
  }
}

TEST(SuccessorDiversity, CountsDistinctTargetsWithNoMoveAsOne) {
  const automata::lexer::DFA dfa = dfa_of({{{{'a', 1}, {'b', 1}, {'c', 2}}, {0}, {0}}, {{}, {0}, {0}}, {{}, {}, {0}}});
  const RawLexerTable raw = build_raw_lexer_table(dfa);
  ByteSet abc, none, abz;
  for (std::uint8_t b : {'a', 'b', 'c'}) abc.insert(b);
  for (std::uint8_t b : {'a', 'b', 'z'}) abz.insert(b);
  // State 0 is listed twice to show that the result has one pair per entry, in the order given,
  // with repeats kept.
  const std::uint32_t states[] = {0, 1, 0};
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // On a, b and c state 0 reaches 1, 1 and 2, two distinct targets. State 1 has no moves, and its
  // three missing ones count together as one. With no bytes selected the count is 0, and on a, b
  // and z state 0 has target 1 plus the missing move, again 2.
  EXPECT_EQ(successor_diversity(raw, states, abc), (Pairs{{0, 2}, {1, 1}, {0, 2}}));
  EXPECT_EQ(successor_diversity(raw, states, none), (Pairs{{0, 0}, {1, 0}, {0, 0}}));
  EXPECT_EQ(successor_diversity(raw, states, abz), (Pairs{{0, 2}, {1, 1}, {0, 2}}));
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
