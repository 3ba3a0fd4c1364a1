/*
 * Checks that two worklists and the pass pipeline group the states of epsilon lexers exactly as a
 * slow, plainly written model does. Random lexers, seeds and terminal masks go through the model
 * first, then through the implementations. Results are compared as sets of classes, so class
 * numbering plays no part. Bounded runs are held to the model stopped after the same number of
 * rounds, which pins down intermediate partitions as well as the final one. The last two tests
 * leave the model aside and feed small hand-built tables to one refinement step and to the
 * powerset worklist's input checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/epsilon_lexers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/direct_worklist.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/mapped_powerset.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/restricted_worklist.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/signature_groups.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/partition_oracle.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/pipeline/state_equivalence_passes.hpp"
#include "platform/errors.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {
namespace {

using automata::lexer::DFA;
using testing::ClassSet;
using testing::classes_of;
using testing::classes_of_labels;
using Mask = std::vector<std::uint8_t>;

// The cast to an unsigned byte has to come before indexing: plain char may be signed, and a byte
// of 128 or more would then become a negative index. The same table goes to the direct worklist
// and the powerset builder, so both follow the same bytes.
std::array<bool, 256> alphabet_bytes() {
  std::array<bool, 256> active{};
  for (char c : testing::EPSILON_ALPHABET) active[static_cast<std::uint8_t>(c)] = true;
  return active;
}

// The model: each block read as its first member's configuration, labels
// refined in synchronous rounds by (label, per byte: the labels the
// successor's members carry, or none) until stable or `rounds` ran out.
ClassSet model_classes(const DFA& dfa, const Mask* mask, const StatePartition* seed, std::uint64_t rounds) {
  const std::uint32_t n = dfa.state_count();
  std::vector<std::uint32_t> block_of(n, NO_CLASS), rep;
  std::vector<std::vector<std::uint32_t>> blocks;
  if (seed)
    for (const auto& members : seed->members) {
      // The 0 only marks a state as taken; the real block number follows once the block is known
      // to have members. Out-of-range states are dropped and a repeated state stays where it was
      // first listed. With n = 4, seed blocks {1, 3} and {3, 7} give block 0 = {1, 3}, and the
      // second comes out empty and is skipped.
      std::vector<std::uint32_t> block;
      for (std::uint32_t s : members)
        if (s < n && block_of[s] == NO_CLASS) block_of[s] = 0, block.push_back(s);
      if (block.empty()) continue;
      for (std::uint32_t s : block) block_of[s] = static_cast<std::uint32_t>(blocks.size());
      blocks.push_back(block);
    }
  // States the seed leaves out become blocks of their own, so every state has a block before
  // labels are read through block_of. In the example of n = 4 and block {1, 3}, states 0 and 2
  // become blocks 1 and 2.
  for (std::uint32_t s = 0; s < n; ++s)
    if (block_of[s] == NO_CLASS) block_of[s] = static_cast<std::uint32_t>(blocks.size()), blocks.push_back({s});
  std::vector<std::vector<std::uint32_t>> config;
  for (const auto& b : blocks) config.push_back(testing::start_configuration(dfa, b[0], mask));
  std::map<std::pair<std::set<std::uint32_t>, std::set<std::uint32_t>>, std::uint32_t> obs;
  std::vector<std::uint32_t> labels;
  // The size is taken before the insertion, so a new observation gets the next free number and a
  // known one keeps its old number. These labels are already the answer for zero rounds.
  for (const auto& c : config)
    labels.push_back(obs.try_emplace(testing::configuration_observation(dfa, c, mask), obs.size()).first->second);
  for (std::uint64_t r = 0; r < rounds; ++r) {
    std::map<std::vector<std::int64_t>, std::uint32_t> ids;
    std::vector<std::uint32_t> next;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      // The block's own label leads the key, so blocks that differ once can never fall together
      // again: a round only splits.
      std::vector<std::int64_t> key{labels[b]};
      for (char c : testing::EPSILON_ALPHABET) {
        const std::vector<std::uint32_t> to = testing::step_configuration(dfa, config[b], static_cast<std::uint8_t>(c), mask);
        std::set<std::uint32_t> seen;
        // Successor states are read through their block's label, and the set drops repeats. Two
        // targets of different size therefore look alike when their members carry the same labels.
        for (std::uint32_t s : to) seen.insert(labels[block_of[s]]);
        // A negative count opens each byte's part of the key. Labels are never negative, so
        // neighbouring parts can't run together: labels {2, 5} are written as -3, 2, 5 and no
        // successor as -1.
        key.push_back(-1 - static_cast<std::int64_t>(seen.size()));
        key.insert(key.end(), seen.begin(), seen.end());
      }
      next.push_back(ids.try_emplace(key, ids.size()).first->second);
    }
    // Each round numbers its labels afresh, so the partitions are compared and not the numbers.
    // Equal partitions mean that further rounds would change nothing.
    const bool stable = classes_of_labels(next) == classes_of_labels(labels);
    labels = next;
    if (stable) break;
  }
  // Labels belong to blocks; spreading them back over the states gives all members of a seed block
  // the same class.
  std::vector<std::uint32_t> by_state(n);
  for (std::uint32_t s = 0; s < n; ++s) by_state[s] = labels[block_of[s]];
  return classes_of_labels(by_state);
}

// A round that isn't stable adds at least one class, so n states settle in fewer than n splitting
// rounds. This limit only has to lie above the state counts used here.
constexpr std::uint64_t FIXPOINT = 1000;

// A random seed: some states paired with a later one.
StatePartition random_seed(std::mt19937& rng, std::uint32_t n) {
  std::vector<std::uint32_t> classes(n);
  // Copying the earlier state's class, not its index, keeps chains flat: with classes {0, 0},
  // state 2 drawing state 1 gets class 0. A class is thus named by its smallest state, and the
  // numbers may have gaps. State 0 has no earlier state and keeps its own class.
  for (std::uint32_t s = 0; s < n; ++s) classes[s] = rng() % 3 == 0 && s > 0 ? classes[rng() % s] : s;
  return state_partition_from_classes(std::move(classes), n);
}

// Output classes of a powerset's configurations over its flagged members.
std::vector<std::uint32_t> masked_output_classes(const DFA& dfa, const MappedPowerset& powerset, const Mask& flags,
                                                 const Mask& terminals) {
  std::map<std::pair<std::set<std::uint32_t>, std::set<std::uint32_t>>, std::uint32_t> ids;
  std::vector<std::uint32_t> out;
  // The result has one entry per configuration, in the powerset's order, because the worklist
  // looks classes up by configuration number. Configurations without a flagged member all yield
  // the observation of an empty list and share one class.
  for (const Configuration& c : *powerset.configurations) {
    std::vector<std::uint32_t> flagged;
    for (std::uint32_t s : c)
      if (flags[s]) flagged.push_back(s);
    out.push_back(ids.try_emplace(testing::configuration_observation(dfa, flagged, &terminals), ids.size()).first->second);
  }
  return out;
}

// Direct worklist, powerset worklist (the powerset pruned to live states, or
// whole with the live states as mask) and the model agree, to the fixpoint
// and bounded, with and without seeds and active terminals.
TEST(NfaRestrictedObservation, WorklistsEqualTheModel) {
  std::mt19937 rng(60);
  const std::array<bool, 256> bytes = alphabet_bytes();
  int merged = 0;
  for (int round = 0; round < 300; ++round) {
    const DFA dfa = testing::random_epsilon_lexer(rng, 9);
    const std::uint32_t n = dfa.state_count();
    const automata::lexer::EpsilonClosureTable closures = automata::lexer::build_epsilon_closure_table(dfa);
    Mask terminals(testing::EPSILON_TERMINALS, 1);
    terminals[rng() % terminals.size()] = 0;
    // Masks alternate every 2 rounds and seeds come every 3, so any six rounds in a row cover all
    // four combinations of the two.
    const Mask* mask = round % 2 == 0 ? &terminals : nullptr;
    const std::optional<StatePartition> seed =
        round % 3 == 0 ? std::optional<StatePartition>(random_seed(rng, n)) : std::nullopt;
    const StatePartition* seed_ptr = seed ? &*seed : nullptr;
    const ActiveTerminals active = mask ? ActiveTerminals(*mask) : ActiveTerminals{};
    const ActiveTerminals* active_ptr = mask ? &active : nullptr;
    SCOPED_TRACE("round " + std::to_string(round));

    const ClassSet expected = model_classes(dfa, mask, seed_ptr, FIXPOINT);
    // Counts the lexers on which some states really merge. If each state stood alone, agreement
    // would say little about merging.
    merged += expected.size() < n;
    // With false the trailing 0 is no bound: the result is expected at the fixpoint. With true, as
    // further down, the number limits the rounds, and 0 then leaves the observation classes alone.
    const StatePartition direct = nfa_restricted_direct_worklist(dfa, closures, bytes, active_ptr, seed_ptr, false, 0);
    EXPECT_EQ(classes_of(direct), expected);
    EXPECT_EQ(direct.class_count(), expected.size());
    const MappedPowerset powerset = build_relevant_powerset(dfa, bytes, active_ptr, nullptr);
    EXPECT_EQ(classes_of(nfa_restricted_worklist(n, seed_ptr, false, 0, powerset)), expected);

    if (mask) {
      // The whole powerset, the dead states masked out.
      const MappedPowerset whole = build_relevant_powerset(dfa, bytes, nullptr, nullptr);
      const Mask flags = mark_states_with_active_outputs(dfa, active, 0, n);
      // The whole powerset keeps states without active outputs, so the output classes must be
      // worked out over flagged members only. Otherwise a masked state could still tell two
      // configurations apart.
      const std::vector<std::uint32_t> outputs = masked_output_classes(dfa, whole, flags, terminals);
      // The flags are passed by address, so they have to outlive every use of this topology.
      const PowersetTopology topology{*whole.start_config_by_state, *whole.configurations, outputs, &flags,
                                      whole.edge_offsets, whole.edges};
      EXPECT_EQ(classes_of(nfa_restricted_worklist(n, seed_ptr, false, 0, topology)), expected);
      for (std::uint64_t k : {0, 1, 2})
        EXPECT_EQ(classes_of(nfa_restricted_worklist(n, seed_ptr, true, k, topology)),
                  model_classes(dfa, mask, seed_ptr, k))
            << "k " << k;
    }
    for (std::uint64_t k : {0, 1, 2, 3}) {
      const ClassSet bounded = model_classes(dfa, mask, seed_ptr, k);
      EXPECT_EQ(classes_of(nfa_restricted_direct_worklist(dfa, closures, bytes, active_ptr, seed_ptr, true, k)), bounded)
          << "k " << k;
      EXPECT_EQ(classes_of(nfa_restricted_worklist(n, seed_ptr, true, k, powerset)), bounded) << "k " << k;
    }
    // n + 1 rounds are more than n states can use for splitting, so the bounded run must end at
    // the same fixpoint as the unbounded one.
    EXPECT_EQ(classes_of(nfa_restricted_direct_worklist(dfa, closures, bytes, active_ptr, seed_ptr, true, n + 1)),
              expected);
    EXPECT_EQ(classes_of(nfa_restricted_worklist(n, seed_ptr, true, n + 1, powerset)), expected);
    // A seed may be coarsened but never split: its members must end in one class even if their own
    // configurations differ, since a block is read through one member.
    if (seed)
      for (const auto& members : seed->members)
        for (std::uint32_t s : members) EXPECT_EQ(direct.class_by_state[s], direct.class_by_state[members[0]]);
  }
  EXPECT_GT(merged, 100);  // not vacuous
}

// The pass pipeline on epsilon lexers: restricted observation to the
// fixpoint (then max-length certified), max-length alone bounded by the
// longest token in L2P runs and to the fixpoint in global ones, over the
// configurations or a prebuilt powerset alike.
TEST(NfaRestrictedObservation, PipelinePassesOnEpsilonLexers) {
  std::mt19937 rng(600);
  const auto vocab = ds::vocab_from_pairs({{0, "ab"}, {1, "c"}});  // longest token: 2 bytes
  const std::array<bool, 256> bytes = alphabet_bytes();
  using Pass = StateEquivalencePass;
  const std::vector<Pass> observe{Pass::RestrictedObservation, Pass::MaxLength}, max_length{Pass::MaxLength};
  for (int round = 0; round < 100; ++round) {
    const DFA dfa = testing::random_epsilon_lexer(rng, 9);
    // A lexer drawn without epsilon edges is passed over, so the assertions below speak only of
    // epsilon lexers.
    if (!dfa.has_epsilon_targets()) continue;
    const MappedPowerset powerset = build_relevant_powerset(dfa, bytes, nullptr, nullptr);
    SCOPED_TRACE("round " + std::to_string(round));
    // The cast gives both list entries one pointer type; a bare nullptr beside &powerset would
    // leave the loop's list without a common type to deduce.
    for (const MappedPowerset* view : {static_cast<const MappedPowerset*>(nullptr), &powerset}) {
      const StateEquivalencePassesResult run =
          run_state_equivalence_passes(dfa, *vocab, nullptr, nullptr, true, observe, nullptr, nullptr, view);
      EXPECT_EQ(classes_of(run.partition), model_classes(dfa, nullptr, nullptr, FIXPOINT));
      ASSERT_EQ(run.records.size(), 2u);
      EXPECT_STREQ(run.records[1].label, "max_length_congruence_certified");
      // The longest token has 2 bytes, so the model stops after 2 rounds. States that differ only
      // after a third byte may stay together here, though the run above separates them.
      EXPECT_EQ(classes_of(run_state_equivalence_passes(dfa, *vocab, nullptr, nullptr, true, max_length, nullptr,
                                                        nullptr, view)
                               .partition),
                model_classes(dfa, nullptr, nullptr, 2));
    }
    EXPECT_EQ(classes_of(run_state_equivalence_passes(dfa, *vocab, nullptr, nullptr, false, max_length, nullptr, nullptr)
                             .partition),
              model_classes(dfa, nullptr, nullptr, FIXPOINT));
  }
}

TEST(NfaRestrictedObservation, EmptyLexerAndProfileLines) {
  const std::array<bool, 256> bytes = alphabet_bytes();
  test_support::ScopedEnv timing("QUARVEL_PROFILE_L2P_TIMING", std::string());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(nfa_restricted_direct_worklist(DFA{}, {}, bytes, nullptr, nullptr, false, 0), StatePartition{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::mt19937 rng(6);
  const DFA dfa = testing::random_epsilon_lexer(rng);
  const automata::lexer::EpsilonClosureTable closures = automata::lexer::build_epsilon_closure_table(dfa);
  ::testing::internal::CaptureStderr();
  const StatePartition p = nfa_restricted_direct_worklist(dfa, closures, bytes, nullptr, nullptr, false, 0);
  // Building the powerset happens inside the capture, so the exact line count below also requires
  // it to print nothing.
  const MappedPowerset powerset = build_relevant_powerset(dfa, bytes, nullptr, nullptr);
  nfa_restricted_worklist(dfa.state_count(), nullptr, false, 0, powerset);
  nfa_restricted_worklist(dfa.state_count(), nullptr, true, 4, powerset);  // bounded: silent
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string n = std::to_string(dfa.state_count()), classes = std::to_string(p.class_count());
  // The search text stops at "configs=" because the direct worklist's own count isn't known here.
  // The powerset worklist's line can be matched further, as its configuration and edge counts can
  // be read from the powerset.
  EXPECT_NE(err.find("[quarvel/profile][nfa_restricted_direct_worklist] states=" + n + " candidates=" + n + " configs="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" classes=" + classes + " total_ms="), std::string::npos) << err;
  EXPECT_NE(err.find("[quarvel/profile][nfa_restricted_worklist] states=" + n + " candidates=" + n + " configs=" +
                     std::to_string(powerset.configuration_count()) + " edges=" + std::to_string(powerset.edges.size()) +
                     " classes=" + classes + " total_ms="),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

// States 0..3: configurations 0 = {0}, 1 = {1}, 2 = {2}, 3 = {3}; 0 and 1
// both step on 'a' into targets whose members lie in one block.
TEST(NfaRestrictedObservation, SignatureGroupRules) {
  // Configurations 0 to 3 match the states of the same number; 4 = {2, 3} and 5 = {} serve only as
  // edge targets. Edges of configuration c lie from offsets[c] up to offsets[c + 1], hence seven
  // offsets for six configurations.
  const std::vector<Configuration> configs{{0}, {1}, {2}, {3}, {2, 3}, {}};
  const std::vector<std::uint64_t> state_of{0, 1, 2, 3};
  const std::vector<std::uint32_t> config_by_state{0, 1, 2, 3};
  // 0 -a-> {2}, 1 -a-> {2,3}: 2 and 3 share a block, so 0 and 1 stay together.
  const std::vector<std::uint32_t> offsets{0, 1, 2, 2, 2, 2, 2};
  const std::vector<ByteEdge> edges{{'a', 2}, {'a', 4}};
  EXPECT_EQ(classes_of_labels(refine_signature_groups(std::vector<std::uint32_t>{0, 0, 1, 1}, config_by_state, configs,
                                                      state_of, nullptr, offsets, edges)),
            (ClassSet{{0, 1}, {2, 3}}));
  // 2 and 3 apart: now 0 sees {2} and 1 sees {2, 3}.
  EXPECT_EQ(classes_of_labels(refine_signature_groups(std::vector<std::uint32_t>{0, 0, 1, 7}, config_by_state, configs,
                                                      state_of, nullptr, offsets, edges)),
            (ClassSet{{0}, {1}, {2}, {3}}));
  // Masking 3 out makes {2, 3} read like {2}; masking 2 makes both edges
  // read like no edge against 3's dead end.
  const Mask without_three{1, 1, 1, 0};
  // With 3 masked, state 1's target {2, 3} gives only label 1, just like state 0's target {2}. The
  // mask hides 3 as a target member but doesn't remove it from the result: its label 7 still keeps
  // it apart from 2.
  EXPECT_EQ(classes_of_labels(refine_signature_groups(std::vector<std::uint32_t>{0, 0, 1, 7}, config_by_state, configs,
                                                      state_of, &without_three, offsets, edges)),
            (ClassSet{{0, 1}, {2}, {3}}));
  // Edge into the empty configuration reads as no edge.
  const std::vector<std::uint32_t> to_empty_offsets{0, 1, 1, 1, 1, 1, 1};
  const std::vector<ByteEdge> to_empty{{'a', 5}};
  EXPECT_EQ(classes_of_labels(refine_signature_groups(std::vector<std::uint32_t>{0, 0, 1, 1}, config_by_state, configs,
                                                      state_of, nullptr, to_empty_offsets, to_empty)),
            (ClassSet{{0, 1}, {2, 3}}));
  // Fewer than two states come back as they are; labels keep their gaps.
  EXPECT_EQ(refine_signature_groups(std::vector<std::uint32_t>{9}, config_by_state, configs, state_of, nullptr, offsets,
                                    edges),
            std::vector<std::uint32_t>{9});
  const std::vector<std::uint32_t> same =
      refine_signature_groups(std::vector<std::uint32_t>{0, 0, 5, 5}, config_by_state, configs, state_of, nullptr,
                              to_empty_offsets, to_empty);
  // The vectors are compared directly, not as class sets: when no group splits, label 5 must come
  // back as 5 and not be renumbered to 1.
  EXPECT_EQ(same, (std::vector<std::uint32_t>{0, 0, 5, 5}));
  // A backwards edge range stops.
  const std::vector<std::uint32_t> backwards{0, 2, 1, 2, 2, 2, 2};
  // Configuration 1 would have its edges start at 2 and end at 1. States 0 and 1 share a label, so
  // their edges have to be read to decide whether they split.
  EXPECT_THROW(refine_signature_groups(std::vector<std::uint32_t>{0, 0, 1, 1}, config_by_state, configs, state_of,
                                       nullptr, backwards, edges),
               InternalStop);
}

TEST(NfaRestrictedObservation, PowersetWorklistInputChecks) {
  const std::vector<Configuration> configs{{0}, {1}};
  const std::vector<std::uint32_t> outputs{0, 0}, offsets{0, 0, 0};
  const std::vector<ByteEdge> edges;
  const std::vector<std::uint32_t> starts{0, 1}, missing{0, NO_TARGET}, beyond{0, 2};
  // Each call below changes one argument of an input that otherwise passes, so the stop can be
  // tied to that argument. The temporary vectors live until the call returns, which is long enough
  // for the spans that view them.
  const auto run = [&](std::span<const std::uint32_t> s, std::span<const std::uint32_t> o,
                       std::span<const std::uint32_t> off, const Mask* mask) {
    return nfa_restricted_worklist(2, nullptr, false, 0, PowersetTopology{s, configs, o, mask, off, edges});
  };
  // Neither configuration has edges and both have output class 0, so the two states merge. This
  // shows the base input is accepted before its parts are broken one by one.
  EXPECT_EQ(run(starts, outputs, offsets, nullptr).class_count(), 1u);
  const auto stops_with = [](auto f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no stop for " << text;
    } catch (const InternalStop& e) {
      // Only a part of the message has to match, so text around it is free to differ. An exception
      // of another type isn't caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  stops_with([&] { run(std::vector<std::uint32_t>{0}, outputs, offsets, nullptr); }, "assertion `left == right` failed");
  stops_with([&] { run(starts, std::vector<std::uint32_t>{0}, offsets, nullptr); },
             "assertion failed: output_class_by_config.len() >= configurations.len()");
  stops_with([&] { run(starts, outputs, std::vector<std::uint32_t>{0, 0}, nullptr); },
             "assertion failed: edge_offsets.len() > configurations.len()");
  const Mask short_mask{1};
  stops_with([&] { run(starts, outputs, offsets, &short_mask); }, "assertion `left == right` failed");
  // State 1 has no configuration in the first case and number 2 in the second, while two
  // configurations allow only 0 and 1. The two mistakes have separate messages, each naming the
  // state.
  stops_with([&] { run(missing, outputs, offsets, nullptr); }, "prebuilt powerset omitted candidate raw representative 1");
  stops_with([&] { run(beyond, outputs, offsets, nullptr); },
             "prebuilt powerset mapped raw representative 1 to invalid configuration 2");
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
