/*
 * Tests max_length_pass by itself and then the pass list run by run_state_equivalence_passes. In
 * the global branch the pass must equal full equivalence over the bytes found in tokens, checked
 * by brute force on random automata. In the L2P branch it looks only as far as the longest token,
 * which chain automata make visible because their states differ by the distance to the final
 * state. The pipeline tests fix the records, flags and counts a run reports for a given list of
 * passes, and the errors raised on unsuitable arguments.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/pipeline/state_equivalence_passes.hpp"

#include <gtest/gtest.h>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length/max_length_pass.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/partition_oracle.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using automata::lexer::DFA;
using testing::ClassSet;
using testing::classes_of;
using Pass = StateEquivalencePass;

// Token ids are the positions in the list.
std::shared_ptr<const ds::Vocab> vocab_from(std::vector<std::string> tokens) {
  ds::VocabPairs pairs;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) pairs.emplace_back(i, tokens[i]);
  return ds::vocab_from_pairs(std::move(pairs));
}

// Unlike a restricted view, this keeps every group of the set.
std::vector<std::uint32_t> ids(const automata::lexer::GroupSet& set) {
  std::vector<std::uint32_t> out;
  set.for_each([&](std::uint64_t g) { out.push_back(static_cast<std::uint32_t>(g)); });
  return out;
}

// Full equivalence over the bytes that occur in tokens: equal outputs, both
// move or neither moves at all, and equivalent targets on every such byte.
ClassSet brute_force_global(const DFA& dfa, const VocabActiveBytes& bytes) {
  std::vector<std::uint8_t> list;
  for (int b = 0; b < 256; ++b)
    if (bytes.active[b]) list.push_back(static_cast<std::uint8_t>(b));
  // The last part looks at all transitions, so a state that moves only on 'z' differs from one
  // that does not move, even though 'z' is inactive.
  auto key = [&](std::uint32_t s) {
    return std::make_tuple(ids(dfa.states[s].finalizers), ids(dfa.states[s].possible_future),
                           dfa.states[s].transitions.empty());
  };
  // The step passes on what target_on returns, while the helper tests for NO_CLASS, so the lexer's
  // no-move value must be that same number. Nothing is filtered for dead states here.
  return testing::classes_of_labels(testing::coarsest_stable_labels(
      dfa.state_count(), [&](std::uint32_t p, std::uint32_t q) { return key(p) == key(q); }, list,
      [&](std::uint32_t s, std::uint8_t b) { return dfa.states[s].target_on(b); }));
}

TEST(MaxLengthPass, GlobalBranchIsTheFullEquivalenceOverTheActiveBytes) {
  std::mt19937 rng(112);
  const auto vocab = vocab_from({"ab", "c", "eeee", "d"});  // 'z' occurs in no token
  const VocabActiveBytes bytes = collect_vocab_active_bytes(*vocab);
  // Set by "eeee". The expected partition has no length limit, so in the global branch states that
  // need longer strings to be told apart must separate too.
  EXPECT_EQ(bytes.max_token_len, 4u);
  for (int trial = 0; trial < 300; ++trial) {
    const DFA dfa = testing::random_dfa(rng, 1 + rng() % 16);
    const ClassSet expected = brute_force_global(dfa, bytes);
    const StatePartition once = max_length_pass(dfa, bytes, nullptr, nullptr, false, nullptr, nullptr);
    ASSERT_EQ(classes_of(once), expected) << "trial " << trial;
    // Classes by first appearance along the states, each led by its lowest
    // member.
    EXPECT_EQ(once.class_by_state[0], 0u);
    for (std::uint32_t c = 0; c < once.class_count(); ++c) EXPECT_EQ(once.representatives[c], once.members[c][0]);
    // A second pass over the classes finds nothing new.
    EXPECT_EQ(max_length_pass(dfa, bytes, &once, nullptr, false, nullptr, nullptr), once);
    // The pipeline runs it as often as listed.
    const std::vector<Pass> twice{Pass::MaxLength, Pass::MaxLength};
    const StateEquivalencePassesResult run =
        run_state_equivalence_passes(dfa, *vocab, nullptr, nullptr, false, twice, nullptr, nullptr);
    EXPECT_EQ(run.partition, once);
    ASSERT_EQ(run.records.size(), 2u);
    EXPECT_STREQ(run.records[1].label, "max_length_stable");
    // The second run is recorded as well, with an unchanged class count.
    EXPECT_EQ(run.records[0].classes, run.records[1].classes);
  }
}

DFA chain_dfa(std::uint32_t n, bool epsilon) {
  // 0 -a-> 1 -a-> 2 ... ; only the last state completes terminal 0, so
  // state i is told apart from i + 1 only by strings of n - 1 - i bytes.
  DFA dfa;
  dfa.states.resize(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (s + 1 < n) dfa.states[s].transitions.push_back({'a', s + 1});
    dfa.states[s].finalizers = automata::lexer::GroupSet::from_sorted_ids(1, s + 1 == n ? std::vector<std::uint32_t>{0}
                                                                                       : std::vector<std::uint32_t>{});
    // Every state, the last included, has terminal 0 as a possible future, so the outputs differ
    // only in the finalizers.
    dfa.states[s].possible_future = automata::lexer::GroupSet::from_sorted_ids(1, {0});
  }
  // Needs at least two states, since the target is state 1.
  if (epsilon) dfa.states[0].epsilon_targets.push_back(1);
  return dfa;
}

TEST(MaxLengthPass, L2pBranchLooksAsFarAsTheLongestToken) {
  const DFA dfa = chain_dfa(5, false);
  const VocabActiveBytes one = collect_vocab_active_bytes(*vocab_from({"a"}));
  // One byte tells 3 (moves to the final state) from 0..2; 4 moves nowhere.
  EXPECT_EQ(classes_of(max_length_pass(dfa, one, nullptr, nullptr, true, nullptr, nullptr)),
            (ClassSet{{0, 1, 2}, {3}, {4}}));
  const VocabActiveBytes three = collect_vocab_active_bytes(*vocab_from({"aaa"}));
  // Three bytes take 1 to the final state 4 but 0 only to 3, which separates the last pair.
  EXPECT_EQ(classes_of(max_length_pass(dfa, three, nullptr, nullptr, true, nullptr, nullptr)),
            (ClassSet{{0}, {1}, {2}, {3}, {4}}));
  const VocabActiveBytes empty = collect_vocab_active_bytes(*vocab_from({}));
  // With no tokens there are no bytes to step on, and only a state's own outputs and whether it
  // moves remain. Both branches then agree.
  EXPECT_EQ(classes_of(max_length_pass(dfa, empty, nullptr, nullptr, true, nullptr, nullptr)),
            (ClassSet{{0, 1, 2, 3}, {4}}));
  EXPECT_EQ(classes_of(max_length_pass(dfa, empty, nullptr, nullptr, false, nullptr, nullptr)),
            (ClassSet{{0, 1, 2, 3}, {4}}));
}

TEST(MaxLengthPass, EdgeCases) {
  const VocabActiveBytes bytes = collect_vocab_active_bytes(*vocab_from({"aa"}));
  // A partition without representatives comes back as it is.
  const StatePartition bare{{0, 0, 1}, {{0, 1}, {2}}, {}};
  // `bare` has two classes but an empty list of representatives.
  EXPECT_EQ(max_length_pass(chain_dfa(3, false), bytes, &bare, nullptr, true, nullptr, nullptr), bare);
  EXPECT_EQ(max_length_pass(DFA{}, bytes, nullptr, nullptr, false, nullptr, nullptr), StatePartition{});
  // Epsilon lexers go through their configurations: 0 reads as {0, 1}, so
  // with 1 and 2 held together by the seed it joins them; alone, every
  // state differs.
  const StatePartition split = state_partition_from_classes({0, 1, 1}, 2);
  EXPECT_EQ(classes_of(max_length_pass(chain_dfa(3, true), bytes, &split, nullptr, false, nullptr, nullptr)),
            (ClassSet{{0, 1, 2}}));
  EXPECT_EQ(classes_of(max_length_pass(chain_dfa(3, true), bytes, nullptr, nullptr, true, nullptr, nullptr)),
            (ClassSet{{0}, {1}, {2}}));
}

// One pipeline run on a six-state chain with the token "aaaa", and what it must report.
struct PipelineCase {
  const char* name;
  bool epsilon;
  bool l2p;
  // Whether the run receives the raw lexer table or null.
  bool table;
  std::vector<Pass> passes;
  // Expected record labels, in the order the passes ran.
  std::vector<std::string> labels;
  // True in the cases whose list has no max-length pass; a pass settled by certification does not
  // count as skipped.
  bool max_length_skipped;
  // True where the max-length pass ends as a certified congruence, which leaves its own record but
  // takes no time.
  bool certified;
};

TEST(StateEquivalencePasses, RecordsAndSummary) {
  const auto vocab = vocab_from({"aaaa"});
  const std::vector<PipelineCase> cases = {
      {"empty list", false, true, true, {}, {}, true, false},
      {"global max-length", false, false, false, {Pass::MaxLength}, {"max_length_stable"}, false, false},
      // One class per state is always a congruence of the table.
      {"l2p max-length on the discrete start", false, true, true, {Pass::MaxLength},
       {"max_length_congruence_certified"}, false, true},
      {"l2p max-length without table", false, true, false, {Pass::MaxLength}, {"max_length_kbounded"}, false, false},
      {"restricted observation certifies", false, true, true, {Pass::RestrictedObservation, Pass::MaxLength},
       {"restricted_observation", "max_length_congruence_certified"}, false, true},
      {"restricted observation alone", false, true, true, {Pass::RestrictedObservation}, {"restricted_observation"},
       true, false},
      {"epsilon lexer skips after restricted observation", true, true, false,
       {Pass::RestrictedObservation, Pass::MaxLength}, {"restricted_observation", "max_length_congruence_certified"},
       false, true},
  };
  for (const PipelineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DFA dfa = chain_dfa(6, c.epsilon);
    // Built for every case, but handed over only when the case asks for it.
    const RawLexerTable table = build_raw_lexer_table(dfa);
    const StateEquivalencePassesResult run = run_state_equivalence_passes(
        dfa, *vocab, nullptr, nullptr, c.l2p, c.passes, c.table ? &table : nullptr, nullptr);
    std::vector<std::string> labels;
    for (const StateEquivalencePassRecord& r : run.records) labels.emplace_back(r.label);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(run.max_length_skipped, c.max_length_skipped);
    EXPECT_EQ(run.max_length_certified, c.certified);
    if (c.certified) {
      // Compared exactly with 0.0, as a certified pass has to report no time at all. In these
      // cases max-length comes last in the list, so its record is the last one.
      EXPECT_EQ(run.records.back().elapsed_ms, 0.0);
      EXPECT_EQ(run.max_length_state_equiv_ms, 0.0);
    }
    // Holds in all the cases, also where max-length did not run: the count is then simply that of
    // the final partition.
    EXPECT_EQ(run.max_length_reps, run.partition.class_count());
    // With no passes and no start partition, each of the six states keeps its own class.
    if (c.passes.empty()) {
      EXPECT_EQ(run.partition, build_state_partition({0, 1, 2, 3, 4, 5}, 6, {0, 1, 2, 3, 4, 5}));
    }
  }
  // Strings of three bytes tell every state of the chain apart but 0 and 1.
  const DFA dfa = chain_dfa(6, false);
  const std::vector<Pass> max_length{Pass::MaxLength};
  // After three bytes state 2 is at the final state 5, while 0 and 1 are only at 3 and 4, neither
  // of them final.
  EXPECT_EQ(classes_of(run_state_equivalence_passes(dfa, *vocab_from({"aaa"}), nullptr, nullptr, true, max_length, nullptr, nullptr)
                           .partition),
            (ClassSet{{0, 1}, {2}, {3}, {4}, {5}}));
  // The start partition is copied and bounds nothing but the start.
  const StatePartition start = state_partition_from_classes({0, 0, 1, 1, 2, 3}, 4);
  const StateEquivalencePassesResult from_start =
      run_state_equivalence_passes(dfa, *vocab, &start, nullptr, true, {}, nullptr, nullptr);
  EXPECT_EQ(from_start.partition, start);
  // The count is filled in even though no restricted-observation pass was listed; it is the four
  // classes of the start.
  EXPECT_EQ(from_start.restricted_observation_reps, 4u);
}

// Both calls must throw InternalStop with the exact text. ADD_FAILURE does not end the test, so
// the second call is still checked when the first one returns normally.
TEST(StateEquivalencePasses, MisuseStops) {
  const auto vocab = vocab_from({"a"});
  const DFA dfa = chain_dfa(3, false);
  const std::vector<Pass> observe{Pass::RestrictedObservation};
  try {
    // This call is neither L2P nor given a table, so the expected text also fixes that the L2P
    // check comes first.
    run_state_equivalence_passes(dfa, *vocab, nullptr, nullptr, false, observe, nullptr, nullptr);
    ADD_FAILURE() << "no stop";
  } catch (const InternalStop& stop) {
    EXPECT_STREQ(stop.what(), "restricted-observation state equivalence is L2P-only");
  }
  try {
    // With L2P on, the run gets as far as the missing table. The chain has no epsilon move here;
    // the epsilon case in the list above runs the same pass without a table.
    run_state_equivalence_passes(dfa, *vocab, nullptr, nullptr, true, observe, nullptr, nullptr);
    ADD_FAILURE() << "no stop";
  } catch (const InternalStop& stop) {
    EXPECT_STREQ(stop.what(), "L2P restricted observation requires the shared analysis view");
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
