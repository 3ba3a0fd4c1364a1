/*
 * Checks raw_restricted_observation against a brute-force answer on random automata and against
 * hand-worked partitions on small ones. A test picks a DFA, the visible terminals and the active
 * bytes; observe builds the dense table and runs one of two refinements, while brute_force feeds
 * the same inputs to the all-pairs helper. Results meet as sets of sorted classes, so numbering
 * matters only where a test compares it directly. The refinement and the profile output are chosen
 * through process-wide environment variables, which must be set before the call they are meant to
 * steer.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation/raw_restricted_observation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/partition_oracle.hpp"
#include "support/active_bytes.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using testing::ClassSet;
using testing::classes_of;
using automata::lexer::DFA;

// Holds an environment variable set for the lifetime of the object. The destructor removes the
// variable and does not restore an earlier value. Copying is deleted because the first copy to die
// would unset it for the others.
class ScopedVariable {
 public:
  explicit ScopedVariable(const char* name) : name_(name) { setenv(name, "", 1); }
  ~ScopedVariable() { unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Not owned: the text must outlive the object, as the string literals passed here do.
  const char* name_;
};

using test_support::bytes_of;

// Group ids at or past the end of `active` count as hidden, so a terminal list may be shorter than
// the group range. With active {1, 0}, the set {0, 1, 3} gives {0}.
std::vector<std::uint32_t> visible(const automata::lexer::GroupSet& set, const std::vector<std::uint8_t>& active) {
  std::vector<std::uint32_t> out;
  set.for_each([&](std::uint64_t g) {
    if (g < active.size() && active[g]) out.push_back(static_cast<std::uint32_t>(g));
  });
  return out;
}

// Two states start alike when their visible finals and futures match; the helper then separates
// pairs whose counted moves disagree.
ClassSet brute_force(const DFA& dfa, const std::vector<std::uint8_t>& terminals, const std::array<bool, 256>& bytes) {
  const std::uint32_t n = dfa.state_count();
  std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> obs(n);
  for (std::uint32_t s = 0; s < n; ++s)
    obs[s] = {visible(dfa.states[s].finalizers, terminals), visible(dfa.states[s].possible_future, terminals)};
  // A state with neither a visible final nor a visible future is dead. `obs` has to be filled for
  // all states first, because the step below also asks this of targets.
  auto live = [&](std::uint32_t s) { return !obs[s].first.empty() || !obs[s].second.empty(); };
  std::vector<std::uint8_t> list;
  for (int b = 0; b < 256; ++b)
    if (bytes[b]) list.push_back(static_cast<std::uint8_t>(b));
  return testing::classes_of_labels(testing::coarsest_stable_labels(
      n, [&](std::uint32_t p, std::uint32_t q) { return obs[p] == obs[q]; }, list,
      [&](std::uint32_t s, std::uint8_t b) {
        // Dead states all have the same empty observation, and without moves nothing can separate
        // them, so they end in one class.
        if (!live(s)) return NO_CLASS;
        const std::uint32_t t = dfa.states[s].target_on(b);
        // A move into a dead state reads as no move; otherwise its source would be split from
        // states that have no transition at all.
        return t != automata::lexer::DEAD_TARGET && live(t) ? t : NO_CLASS;
      }));
}

// `rounds` selects the round-based refinement, otherwise the worklist runs. The guard is local, so
// the variable is gone again before the next call of observe.
std::optional<RawRestrictedObservation> observe(const DFA& dfa, const std::vector<std::uint8_t>& terminals,
                                                const std::array<bool, 256>& bytes, bool rounds,
                                                const ReusedObservations* reused = nullptr) {
  const std::vector<std::uint32_t> dense = dense_transition_table(dfa);
  if (!rounds) return raw_restricted_observation(dfa, dense, terminals, bytes, reused);
  ScopedVariable on("QUARVEL_RAW_RESTRICTED_SIGNATURE_REFINE");
  return raw_restricted_observation(dfa, dense, terminals, bytes, reused);
}

TEST(RawRestrictedObservation, BothRefinementsGiveTheCoarsestStablePartition) {
  std::mt19937 rng(59);
  const std::array<bool, 256> bytes = bytes_of("abcde");
  for (int trial = 0; trial < 300; ++trial) {
    const DFA dfa = testing::random_dfa(rng, 1 + rng() % 14);
    // One to four entries against four groups, so some trials also cover groups beyond the end of
    // the list.
    std::vector<std::uint8_t> terminals(1 + rng() % 4);
    for (std::uint8_t& t : terminals) t = rng() % 3 != 0;
    const ClassSet expected = brute_force(dfa, terminals, bytes);
    const std::optional<RawRestrictedObservation> worklist = observe(dfa, terminals, bytes, false);
    const std::optional<RawRestrictedObservation> rounds = observe(dfa, terminals, bytes, true);
    ASSERT_TRUE(worklist && rounds);
    EXPECT_EQ(classes_of(worklist->partition), expected) << "trial " << trial;
    EXPECT_EQ(classes_of(rounds->partition), expected) << "trial " << trial;
    // The worklist reports zero rounds and the other refinement at least one, which shows that the
    // variable really switched between them.
    EXPECT_EQ(worklist->rounds, 0u);
    EXPECT_GE(rounds->rounds, 1u);
    EXPECT_EQ(rounds->partition.class_by_state[0], 0u);
    EXPECT_EQ(worklist->observation_labels[0], 0u);
    EXPECT_EQ(worklist->observation_labels, rounds->observation_labels);
    // Labels handed back in reproduce the same partition.
    const ReusedObservations reused{worklist->observation_labels, worklist->label_representatives};
    // Compares whole partitions, numbering included, not just the sets of classes.
    EXPECT_EQ(observe(dfa, terminals, bytes, false, &reused)->partition, worklist->partition);
  }
}

// Uses the same list for finalizers and possible futures, so a state with an empty list is dead.
// `finals` needs an entry for every row, with sorted ids below 4.
DFA dfa_of_rows(std::vector<std::vector<automata::lexer::DfaTransition>> rows,
           std::vector<std::vector<std::uint32_t>> finals) {
  DFA dfa;
  for (std::size_t s = 0; s < rows.size(); ++s) {
    automata::lexer::DfaState state;
    state.transitions = rows[s];
    state.finalizers = automata::lexer::GroupSet::from_sorted_ids(4, finals[s]);
    state.possible_future = automata::lexer::GroupSet::from_sorted_ids(4, finals[s]);
    dfa.states.push_back(std::move(state));
  }
  return dfa;
}

TEST(RawRestrictedObservation, EdgeCases) {
  const std::array<bool, 256> ab = bytes_of("ab");
  const std::vector<std::uint8_t> all(4, 1);
  // No states, or a table of the wrong length: no result.
  EXPECT_FALSE(raw_restricted_observation(DFA{}, {}, all, ab));
  const DFA two = dfa_of_rows({{}, {}}, {{0}, {0}});
  // Two states need 2 * 256 = 512 cells; this table has 256.
  EXPECT_FALSE(raw_restricted_observation(two, std::vector<std::uint32_t>(256, NO_TARGET), all, ab));

  // Dead states (1, 2) share a class; a move into a dead state, or on an
  // inactive byte, counts as none: 0, 3 and 4 are alike, 5 moves on 'a'.
  const DFA dead = dfa_of_rows({{{'a', 1}}, {{'a', 0}}, {}, {{'z', 5}}, {}, {{'a', 5}}}, {{0}, {}, {}, {0}, {0}, {0}});
  const std::optional<RawRestrictedObservation> worklist = observe(dead, all, ab, false);
  ASSERT_TRUE(worklist);
  EXPECT_EQ(classes_of(worklist->partition), (ClassSet{{0, 3, 4}, {1, 2}, {5}}));
  EXPECT_EQ(worklist->observation_labels, (std::vector<std::uint32_t>{0, 1, 1, 0, 0, 0}));
  EXPECT_EQ(worklist->label_representatives, (std::vector<std::uint32_t>{0, 1}));
  // Worklist numbering keeps the observation labels; the split-off gets 2.
  EXPECT_EQ(worklist->partition.class_by_state, (std::vector<std::uint32_t>{0, 1, 1, 0, 0, 2}));
  const std::optional<RawRestrictedObservation> rounds = observe(dead, all, ab, true);
  EXPECT_EQ(rounds->partition.class_by_state, (std::vector<std::uint32_t>{0, 1, 1, 0, 0, 2}));
  // Round 1 splits state 5 off and goes from two classes to three; round 2 still counts three and
  // stops.
  EXPECT_EQ(rounds->rounds, 2u);

  // Already stable after the labels: the rounds end in round 1.
  EXPECT_EQ(observe(two, all, ab, true)->rounds, 1u);

  // Reused labels of the wrong length are recomputed; ones that skip a
  // number leave an empty class in the worklist result only.
  const std::vector<std::uint32_t> short_labels{0};
  // One label for six states.
  const ReusedObservations wrong{short_labels, short_labels};
  EXPECT_EQ(observe(dead, all, ab, false, &wrong)->observation_labels, worklist->observation_labels);
  // Label 1 is used by no state. `reps` is indexed by label, so entry 1 is only a filler and label
  // 2 is led by state 1.
  const std::vector<std::uint32_t> gapped{0, 2, 2, 0, 0, 0}, reps{0, 0, 1};
  const ReusedObservations skipping{gapped, reps};
  const StatePartition with_gap = observe(dead, all, ab, false, &skipping)->partition;
  // Labels 0 to 2 keep their numbers, the unused 1 included, and state 5 splits off as 3, which
  // makes four. The rounds count only the three classes in use.
  EXPECT_EQ(with_gap.class_count(), 4u);
  EXPECT_TRUE(with_gap.members[1].empty());
  EXPECT_EQ(with_gap.representatives[1], NO_CLASS);
  EXPECT_EQ(observe(dead, all, ab, true, &skipping)->partition.class_count(), 3u);
  EXPECT_EQ(observe(dead, all, ab, true, &skipping)->label_representatives, reps);
}

TEST(RawRestrictedObservation, ProfileLines) {
  const std::array<bool, 256> ab = bytes_of("ab");
  const std::vector<std::uint8_t> all(4, 1);
  const DFA dead = dfa_of_rows({{{'a', 1}}, {{'a', 0}}, {}, {{'z', 5}}, {}, {{'a', 5}}}, {{0}, {}, {}, {0}, {0}, {0}});
  const std::vector<std::uint32_t> dense = dense_transition_table(dead);
  // Stays set to the end of the test, so the second capture lacks the observation line because the
  // phase was skipped, not because detail was off.
  ScopedVariable detail("QUARVEL_PROFILE_L2P_DETAIL");
  ::testing::internal::CaptureStderr();
  const std::optional<RawRestrictedObservation> computed = raw_restricted_observation(dead, dense, all, ab);
  // States 0, 3, 4 and 5 carry terminal 0 as both final and future, hence four bits and four
  // non-empty states on each side.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quarvel/profile][raw_visible_observations] active_groups=4 active_words=1 labels=2 final_bits=4 "
            "future_bits=4 nonempty_final_states=4 nonempty_future_states=4\n");
  // Reused labels skip the observation phase and its line.
  const ReusedObservations reused{computed->observation_labels, computed->label_representatives};
  ScopedVariable timing("QUARVEL_PROFILE_L2P_TIMING");
  ScopedVariable rounds("QUARVEL_RAW_RESTRICTED_SIGNATURE_REFINE");
  ::testing::internal::CaptureStderr();
  raw_restricted_observation(dead, dense, all, ab, &reused);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quarvel/profile][raw_restricted_round] round=1 classes=3\n"
            "[quarvel/profile][raw_restricted_round] round=2 classes=3\n");
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
