/*
 * Checks the DFAs that replace the 256 byte columns of a transition table with a smaller set of
 * byte classes. The first test compares the builders on a three-state table, along with their
 * limits and the test for whether a DFA fits a given table. The second builds from a state
 * partition, where rows and targets become state classes and some may be flagged dead. The last
 * hands such a DFA to vocab_equiv through a slot and expects the same token classes as without it.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_analysis_dfa.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <thread>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equiv.hpp"
#include "support/active_bytes.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

// States 0 -a-> 1, 0 -b-> 1, 1 -c-> 1 (a self loop), 1 -d-> 2; 'a' and 'b'
// have equal columns everywhere.
AnalysisView small_view() {
  AnalysisView view;
  view.state_outputs.resize(3);
  // One row of 256 cells per state, indexed by state * 256 + byte. State 2 gets no edge at all.
  std::vector<std::uint32_t> cells(3 * 256, NO_TARGET);
  cells[0 * 256 + 'a'] = 1;
  cells[0 * 256 + 'b'] = 1;
  cells[1 * 256 + 'c'] = 1;
  cells[1 * 256 + 'd'] = 2;
  view.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
  return view;
}

using test_support::bytes_of;

TEST(VocabAnalysisDfa, ClassesOfTheFourBuilders) {
  const AnalysisView view = small_view();
  const ActiveBytes abcd = bytes_of("abcd");
  const VocabAnalysisDfa one = *build_vocab_analysis_dfa(view, abcd);
  // Each of the four active bytes has a class of its own, and all the others share class 0, hence
  // 5. Equal columns are not merged here, so 'a' and 'b' stay apart.
  EXPECT_EQ(one.class_count, 5u);
  EXPECT_NE(one.byte_class['a'], one.byte_class['b']);
  EXPECT_EQ(one.byte_class['z'], 0);
  const VocabAnalysisDfa merged = build_merged_vocab_analysis_dfa(view);
  EXPECT_EQ(merged.byte_class['a'], merged.byte_class['b']);
  EXPECT_NE(merged.byte_class['a'], merged.byte_class['c']);
  EXPECT_EQ(merged.class_count, 4u);  // {a, b}, c, d and every other byte
  // Merges equal columns among the active bytes but keeps class 0 for the inactive ones: {a, b},
  // c, d and class 0 make 4.
  const VocabAnalysisDfa active = build_active_merged_vocab_analysis_dfa(view, abcd);
  EXPECT_EQ(active.byte_class['a'], active.byte_class['b']);
  EXPECT_EQ(active.byte_class['z'], 0);
  EXPECT_EQ(active.class_count, 4u);
  // Class numbers and counts differ between the builders, so the checks find each cell through
  // byte_class and class_count.
  for (const VocabAnalysisDfa* d : {&one, &merged, &active}) {
    EXPECT_EQ(d->dead_value, 0x2c13ed89807590e2ull);
    EXPECT_TRUE((*d->self_loop_bytes)[1].contains('c'));
    EXPECT_FALSE((*d->self_loop_bytes)[0].contains('a'));
    EXPECT_TRUE(d->serves_dense_table(view));
    // A dead target stays dead; live ones read the class's representative.
    const SharedTable cm = d->class_major_transitions(), sm = d->state_major_transitions();
    // The two layouts index the same cell in opposite order: class * n + state when class-major,
    // state * c + class when state-major. For class k of 'd' and state 1, with 5 classes, these
    // are cells k * 3 + 1 and 5 + k.
    const std::uint64_t n = 3, c = d->class_count;
    EXPECT_EQ((*cm)[d->byte_class['d'] * n + 1], 2u);
    EXPECT_EQ((*sm)[1 * c + d->byte_class['d']], 2u);
    EXPECT_EQ((*cm)[d->byte_class['d'] * n + 0], NO_TARGET);
    EXPECT_EQ(d->state_major_transitions(), sm);  // built once
  }
  // 254 active bytes give 255 classes; 255 give none.
  ActiveBytes many{};
  for (int b = 0; b < 254; ++b) many[b] = true;
  EXPECT_EQ(build_vocab_analysis_dfa(view, many)->class_count, 255u);
  // Together with class 0, 255 active bytes would need 256 classes, and the builder returns an
  // empty optional.
  many[254] = true;
  EXPECT_FALSE(build_vocab_analysis_dfa(view, many));
  // No active byte: one class, representative 0, no self loops.
  const VocabAnalysisDfa none = *build_vocab_analysis_dfa(view, ActiveBytes{});
  EXPECT_EQ(none.class_count, 1u);
  EXPECT_EQ((*none.class_representatives)[0], 0);
  // State 1 does loop on 'c' in the table, but an inactive byte is not recorded as a self loop.
  EXPECT_FALSE((*none.self_loop_bytes)[1].contains('c'));
  // No state: one class and empty compact tables.
  const VocabAnalysisDfa empty = build_merged_vocab_analysis_dfa(AnalysisView{});
  EXPECT_EQ(empty.class_count, 1u);
  EXPECT_TRUE(empty.class_major_transitions()->empty());
  // Another state count, or equal length with other contents: not served.
  AnalysisView other = small_view();
  std::vector<std::uint32_t> cells(*other.transitions);
  // A single changed target, 1 to 2, leaves the length equal, so the comparison has to look at the
  // contents.
  cells[0 * 256 + 'a'] = 2;
  other.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
  EXPECT_FALSE(merged.serves_dense_table(other));
  AnalysisView bigger = small_view();
  bigger.state_outputs.resize(4);
  std::vector<std::uint32_t> more(*bigger.transitions);
  // The added row holds no edge and the first 768 cells still match, so the size is what tells the
  // tables apart.
  more.resize(4 * 256, NO_TARGET);
  bigger.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(more));
  EXPECT_FALSE(merged.serves_dense_table(bigger));
}

TEST(VocabAnalysisDfa, QuotientRowsAndDeadStates) {
  // Raw states 0..3; classes {0}, {1, 2}, {3}; 0 -a-> 1, 1 -a-> 2, 2 -a-> 3.
  std::vector<std::uint32_t> raw(4 * 256, NO_TARGET);
  raw[0 * 256 + 'a'] = 1;
  raw[1 * 256 + 'a'] = 2;
  raw[2 * 256 + 'a'] = 3;
  // The arguments are the class of each raw state, the number of classes and one representative
  // per class. State 3 represents class 2, so a class number is not a raw state number.
  const StatePartition quotient = build_state_partition({0, 1, 1, 2}, 3, {0, 1, 3});
  const ActiveBytes a = bytes_of("a");
  const VocabAnalysisDfa plain = *build_quotient_vocab_analysis_dfa(raw, 4, quotient, a, nullptr);
  const std::uint64_t c = plain.class_count, k = plain.byte_class['a'];
  const SharedTable sm = plain.state_major_transitions();
  // Row 0 reads representative 0, whose raw target 1 is stored as its class, 1.
  EXPECT_EQ((*sm)[0 * c + k], 1u);
  EXPECT_EQ((*sm)[1 * c + k], 1u);  // representative 1 goes to 2, of class 1
  // Raw state 1 moves to 2, which is no loop, but both lie in class 1, so the quotient state loops
  // on 'a'.
  EXPECT_TRUE((*plain.self_loop_bytes)[1].contains('a'));
  EXPECT_EQ((*plain.class_major_transitions())[k * 3 + 0], 1u);
  // Flags are indexed by state class, not by raw state: three entries for four raw states, with
  // class 1 dead.
  const std::vector<std::uint8_t> dead = {0, 1, 0};
  const VocabAnalysisDfa flagged = *build_quotient_vocab_analysis_dfa(raw, 4, quotient, a, &dead);
  const SharedTable fm = flagged.state_major_transitions();
  // c and k come from the unflagged DFA; reusing them relies on the same active bytes giving the
  // same byte classes.
  EXPECT_EQ((*fm)[0 * c + k], NO_TARGET);  // into a flagged state
  EXPECT_EQ((*fm)[1 * c + k], NO_TARGET);  // the flagged row
  EXPECT_FALSE((*flagged.self_loop_bytes)[1].contains('a'));
  // The table has 4 rows, so a state count of 5 does not fit it and nothing is built.
  EXPECT_FALSE(build_quotient_vocab_analysis_dfa(raw, 5, quotient, a, nullptr));
  // One flag for three classes is refused as well.
  const std::vector<std::uint8_t> short_dead = {0};
  EXPECT_FALSE(build_quotient_vocab_analysis_dfa(raw, 4, quotient, a, &short_dead));
}

// The vocabulary-token equivalence with the view's byte-class DFA in its
// slot (filled by the first call, or placed from another builder) gives the
// classes of a call without it.
TEST(VocabAnalysisDfa, SlotLeavesTheClassesUnchanged) {
  std::mt19937 rng(110);
  for (int round = 0; round < 20; ++round) {
    const std::uint32_t n = 3 + rng() % 8;
    AnalysisView view;
    view.state_outputs.resize(n);
    std::vector<std::uint32_t> cells(std::size_t{n} * 256, NO_TARGET);
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint8_t b : {'a', 'b', 'c', 'd'})
        if (rng() % 3 != 0) cells[s * 256 + b] = rng() % n;
      if (rng() % 3 == 0) view.state_outputs[s].finals = {static_cast<std::uint32_t>(rng() % 3)};
      if (rng() % 4 != 0) view.state_outputs[s].futures = {static_cast<std::uint32_t>(rng() % 3)};
    }
    view.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(cells));
    std::vector<std::string> owned;
    // Lengths run from 0 to 5 over four letters, so empty and repeated tokens turn up among the
    // 300 and the classes have members to merge.
    for (int i = 0; i < 300; ++i) {
      std::string t;
      for (std::uint32_t j = 0, len = rng() % 6; j < len; ++j) t.push_back("abcd"[rng() % 4]);
      owned.push_back(t);
    }
    const std::vector<std::string_view> tokens(owned.begin(), owned.end());
    std::vector<std::uint64_t> starts(n);
    std::iota(starts.begin(), starts.end(), 0);
    // The reference classes come from a call without a slot.
    const auto plain = vocab_equiv(view, tokens, starts, {}, nullptr, nullptr).classes;
    VocabAnalysisDfaSlot filled;
    EXPECT_EQ(vocab_equiv(view, tokens, starts, {}, nullptr, nullptr, &filled).classes, plain);
    VocabAnalysisDfaSlot placed;
    // The tokens consist of these four letters, so none of their bytes falls into class 0.
    EXPECT_TRUE(placed.place(*build_vocab_analysis_dfa(view, bytes_of("abcd"))));
    // A slot takes one DFA: the second is turned away, and the call below runs with the first
    // still in place.
    EXPECT_FALSE(placed.place(build_merged_vocab_analysis_dfa(view)));
    EXPECT_EQ(vocab_equiv(view, tokens, starts, {}, nullptr, nullptr, &placed).classes, plain);
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
