/*
 * Recomputes, by plain walks over the lexer DFA, the byte sets, possible-future rows, edge lists
 * and reverse indexes that `classify_bytesets` returns, and compares them entry by entry. The walk
 * covers lexers without epsilon edges; a lexer with them gets a weaker test of containment.
 * Further tests cover a terminal count of zero, the environment switch that drops some lists, and
 * a cell whose racing callers must share one result. The last two intern state subsets under a
 * candidate terminal set and list the states from which a candidate is still possible.
 */
#include "compiler/stages/id_map_and_terminal_dwa/classify/classification_byte_sets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "../stage_test_support.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using automata::lexer::DFA;
using l1::byte_set_contains;

// Terminals of states reached by `step_states` from each single state on
// each byte, and a breadth-first search for the possible futures.
void check_against_exploration(const DFA& dfa, std::uint32_t n, const ClassificationByteSets& sets) {
  const std::uint32_t s_count = dfa.state_count();
  // Stops at once on a mismatch, since the loops below index the tables with this count.
  ASSERT_EQ(sets.state_count(), s_count);
  // `reach[t]` collects bytes that lead to a state accepting t or still able to accept it,
  // `last[t]` only those that lead to acceptance.
  std::vector<std::set<int>> reach(n), last(n), first(n);
  for (std::uint32_t s = 0; s < s_count; ++s) {
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t target = dfa.states[s].target_on(b);
      // The table is laid out by byte first, so byte b owns the `s_count` entries from b * s_count
      // on. Dead targets are compared too, which is why this comes before the skip.
      EXPECT_EQ(sets.dense_transitions[std::size_t(b) * s_count + s], target);
      if (target == automata::lexer::DEAD_TARGET) continue;
      for (std::uint32_t u : automata::lexer::epsilon_closure(dfa, {&target, 1})) {
        for (std::uint32_t t = 0; t < n; ++t) {
          if (dfa.states[u].finalizers.contains(t)) reach[t].insert(b), last[t].insert(b);
          if (dfa.states[u].possible_future.contains(t)) reach[t].insert(b);
        }
      }
    }
  }
  const std::uint32_t zero = 0;
  for (int b = 0; b < 256; ++b) {
    // First bytes count a single step from the closure of start state 0, unlike the reach above,
    // which steps from each state in turn.
    for (std::uint32_t u : automata::lexer::step_states(dfa, automata::lexer::epsilon_closure(dfa, {&zero, 1}), b)) {
      for (std::uint32_t t = 0; t < n; ++t) {
        if (dfa.states[u].finalizers.contains(t) || dfa.states[u].possible_future.contains(t)) first[t].insert(b);
      }
    }
  }
  for (std::uint32_t t = 0; t < n; ++t) {
    for (int b = 0; b < 256; ++b) {
      EXPECT_EQ(byte_set_contains(sets.reach_bytes[t], b), reach[t].count(b) > 0) << t << " " << b;
      EXPECT_EQ(byte_set_contains(sets.last_bytes[t], b), last[t].count(b) > 0) << t << " " << b;
      EXPECT_EQ(byte_set_contains(sets.first_bytes[t], b), first[t].count(b) > 0) << t << " " << b;
    }
  }
  // Possible futures: groups accepted somewhere one or more bytes ahead.
  const std::size_t w = sets.words_per_terminal_set;
  for (std::uint32_t s = 0; s < s_count; ++s) {
    std::set<std::uint32_t> seen;
    std::vector<std::uint32_t> todo;
    // Starts from the successors and not from s, so s counts among its own futures only if a path
    // leads back to it.
    for (const auto& tr : dfa.states[s].transitions) todo.push_back(tr.target);
    while (!todo.empty()) {
      const std::uint32_t x = todo.back();
      todo.pop_back();
      // A state already seen is not expanded again, which ends the walk on cyclic lexers.
      if (!seen.insert(x).second) continue;
      for (const auto& tr : dfa.states[x].transitions) todo.push_back(tr.target);
    }
    std::vector<std::uint32_t> futures, accepted;
    for (std::uint32_t t = 0; t < n; ++t) {
      bool future = false;
      for (std::uint32_t x : seen) future |= dfa.states[x].finalizers.contains(t);
      // Each state owns w words, and terminal t is bit t % 64 of word t / 64. With w = 2, state 3
      // and terminal 70 the bit is number 6 of word 3 * 2 + 1 = 7.
      const bool row_bit = (sets.possible_future_rows[s * w + t / 64] >> (t % 64)) & 1;
      EXPECT_EQ(row_bit, future) << s << " " << t;
      if (future) futures.push_back(t);
      if (dfa.states[s].finalizers.contains(t)) accepted.push_back(t);
    }
    // Both lists were filled with t rising, so the comparison also requires ascending terminals.
    EXPECT_EQ((*sets.state_possible_futures)[s], futures);
    EXPECT_EQ((*sets.state_accepted_terminals)[s], accepted);
    EXPECT_EQ(sets.accepting_states[s], accepted.empty() ? 0 : 1);
    // All ones stands for no possible future; otherwise the entry is the lowest such terminal.
    EXPECT_EQ(sets.first_possible_future[s], futures.empty() ? 0xFFFFFFFFu : futures[0]);
  }
  for (int b = 0; b < 256; ++b) {
    const auto& edges = sets.byte_edges[b];
    const ByteReverseIndex& rev = sets.byte_reverse_index[b];
    // A byte without edges has no offsets at all, not even a single 0, so the size relation below
    // holds only for bytes with edges.
    ASSERT_EQ(rev.offsets.empty(), edges.empty());
    if (edges.empty()) continue;
    ASSERT_EQ(rev.offsets.size(), rev.targets.size() + 1);
    for (std::size_t i = 0; i < rev.targets.size(); ++i) {
      std::vector<std::uint32_t> want;
      for (const auto& [src, dst] : edges) {
        if (dst == rev.targets[i]) want.push_back(src);
      }
      // Sources of target i lie between offsets i and i + 1, in edge order. Edges (0,5), (2,5),
      // (1,7) could give targets {5,7}, offsets {0,2,3} and sources {0,2,1}.
      EXPECT_EQ(std::vector<std::uint32_t>(rev.sources.begin() + rev.offsets[i], rev.sources.begin() + rev.offsets[i + 1]),
                want);
    }
  }
}

TEST(ClassificationByteSets, EqualABruteForceExplorationOfQvelLexers) {
  for (const std::string& text : {std::string(testing::LIST_QVEL), testing::demo_json_qvel()}) {
    const testing::GrammarFixture f = testing::grammar_fixture(text);
    const DFA& dfa = f.tokenizer->dfa();
    // The possible-futures walk follows `transitions` without taking an epsilon closure, so its
    // expected values hold only for a lexer free of such edges.
    ASSERT_FALSE(dfa.has_epsilon_targets());
    check_against_exploration(dfa, f.num_terminals(), classify_bytesets(dfa, f.num_terminals()));
  }
}

TEST(ClassificationByteSets, EpsilonLexerFirstBytesStartFromTheClosureOfTheStart) {
  const testing::GrammarFixture f = testing::grammar_fixture(testing::LIST_QVEL, /*singletons=*/true);
  const DFA& dfa = f.tokenizer->dfa();
  ASSERT_TRUE(dfa.has_epsilon_targets());
  const ClassificationByteSets sets = classify_bytesets(dfa, f.num_terminals());
  for (std::uint32_t t = 0; t < f.num_terminals(); ++t) {
    // Every terminal of this grammar has a first byte, and its last bytes
    // lie within its reach.
    EXPECT_NE(sets.first_bytes[t], ByteSet256{}) << t;
    for (int b = 0; b < 256; ++b) {
      if (byte_set_contains(sets.last_bytes[t], b)) EXPECT_TRUE(byte_set_contains(sets.reach_bytes[t], b));
    }
  }
}

TEST(ClassificationByteSets, ZeroTerminalsAndTheDisabledIndex) {
  const testing::GrammarFixture f = testing::grammar_fixture(testing::LIST_QVEL);
  // A copy, because the next line overwrites the sets of each state while the fixture's lexer is
  // used again below.
  DFA dfa = f.tokenizer->dfa();
  // The sets must shrink to width 0 to agree with the terminal count of 0 passed next.
  for (auto& st : dfa.states) st.finalizers = st.possible_future = ds::bitset_new_zeroed(0);
  const ClassificationByteSets none = classify_bytesets(dfa, 0);
  EXPECT_EQ(none.words_per_terminal_set, 0u);
  EXPECT_TRUE(none.reach_bytes.empty());
  for (std::uint32_t s = 0; s < none.state_count(); ++s) {
    EXPECT_EQ(none.first_possible_future[s], 0xFFFFFFFFu);
    EXPECT_EQ(none.accepting_states[s], 0);
  }
  // The value "0" disables the index as well: the expectations below want the lists gone.
  setenv("QUARVEL_DISABLE_CLASSIFY_TI_OUTPUT_INDEX", "0", 1);
  const ClassificationByteSets off = classify_bytesets(f.tokenizer->dfa(), f.num_terminals());
  unsetenv("QUARVEL_DISABLE_CLASSIFY_TI_OUTPUT_INDEX");
  EXPECT_TRUE(off.state_accepted_terminals->empty());
  EXPECT_TRUE(off.state_possible_futures->empty());
  // The outer vector keeps one slot per terminal even with the index off, so indexing by terminal
  // still works.
  EXPECT_EQ(off.terminal_possible_future_states->size(), f.num_terminals());
  for (const auto& list : *off.terminal_possible_future_states) EXPECT_TRUE(list.empty());
  EXPECT_EQ(off.terminal_accepting_states->size(), f.num_terminals());
}

TEST(ClassificationByteSets, CellIsInitialisedOnceAndShared) {
  const testing::GrammarFixture f = testing::grammar_fixture(testing::LIST_QVEL);
  ClassificationByteSetsCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  const ClassificationByteSets* seen[4];
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of `seen`, and the slots are read after the joins, so the
  // one thing the threads contend for is the cell.
  for (auto& s : seen) threads.emplace_back([&] { s = &cell.get_or_init(f.tokenizer->dfa(), f.num_terminals()); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, cell.get());
}

TEST(FusedSubsetDfa, InternSortsDeduplicatesAndAcceptsOnlyCandidates) {
  const testing::GrammarFixture f = testing::grammar_fixture(testing::LIST_QVEL);
  const DFA& dfa = f.tokenizer->dfa();
  ds::BitSet h = ds::bitset_new_zeroed(f.num_terminals());
  // Terminal 0 is the sole candidate, so acceptance of the others must not show in the accept
  // rows.
  h.insert(0);
  FusedSubsetDfa fused(dfa, h);
  // The empty set maps to the dead id and stores no subset.
  EXPECT_EQ(fused.intern({}), SUBSET_DEAD);
  EXPECT_TRUE(fused.subsets.empty());
  std::vector<std::uint32_t> all;
  for (std::uint32_t s = 0; s < dfa.state_count(); ++s) all.push_back(s);
  const std::uint32_t id = fused.intern({3, 1, 3});
  EXPECT_EQ(fused.intern({1, 3}), id);
  const std::uint32_t every = fused.intern(std::vector<std::uint32_t>(all.rbegin(), all.rend()));
  EXPECT_EQ(fused.subsets[every], all);
  // Two rows of 256 cells: {1, 3} and the full set. The repeated and the empty set added none.
  EXPECT_EQ(fused.transitions.size(), 2 * 256u);
  // Cell 256 is byte 0 of the second subset; interning reserves the row but leaves its targets
  // uncomputed.
  EXPECT_EQ(fused.transitions[256], SUBSET_NOT_COMPUTED);
  std::uint64_t want = 0;
  for (std::uint32_t s : all) want |= dfa.states[s].finalizers.contains(0) ? 1 : 0;
  // The whole word is compared, so a bit for any terminal other than 0 would fail here.
  EXPECT_EQ(fused.accept_rows[every * fused.words_per_row], want);
}

TEST(ClassificationByteSets, CandidateFutureStates) {
  const testing::GrammarFixture f = testing::grammar_fixture(testing::LIST_QVEL);
  const ClassificationByteSets sets = classify_bytesets(f.tokenizer->dfa(), f.num_terminals());
  std::vector<std::uint64_t> h(sets.words_per_terminal_set, 0);
  h[0] = 1;
  std::vector<std::uint32_t> want;
  for (std::uint32_t s = 0; s < sets.state_count(); ++s) {
    // Bit 0 of a state's first word is terminal 0, the same candidate that `h` holds.
    if (sets.possible_future_rows[s * sets.words_per_terminal_set] & 1) want.push_back(s);
  }
  EXPECT_EQ(candidate_future_states(sets, h, 0, sets.state_count()), want);
  // Keeps the comparison above from passing on two empty lists.
  EXPECT_FALSE(want.empty());
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
