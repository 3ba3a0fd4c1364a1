/*
 * Checks which DEFAULT_LABEL moves prune_default_transitions removes from small hand-built
 * automata. A move goes when its weight lies within the source's final weight and its target is
 * settled, meaning it has a final weight and no moves left. build makes each automaton and
 * default_targets reads back the surviving targets, which are compared in order. Empty target
 * lists and out-of-range targets are tested apart.
 */
#include "compiler/stages/resolve_negatives/prune_defaults.hpp"

#include <gtest/gtest.h>

#include "automata/weighted_u32/weighted_oracle.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages {
namespace {

using automata::DEFAULT_LABEL;
using automata::Nwa;
using automata::StateId;
using automata::testing::Mask;
using automata::testing::weight_of_mask;

struct Edge {
  StateId from;
  automata::Label label;
  StateId to;
  Mask weight;
};

Nwa build(std::size_t n, std::vector<std::pair<StateId, Mask>> finals, std::vector<Edge> edges,
          std::vector<StateId> epsilon_from = {}) {
  Nwa nwa;
  nwa.states.resize(n);
  for (auto [s, m] : finals) nwa.states[s].final_weight = weight_of_mask(m);
  for (const Edge& e : edges) automata::nwa_add_transition(nwa, e.from, e.label, e.to, weight_of_mask(e.weight));
  // A self-loop is enough to give the state an epsilon move, which keeps it from being settled.
  for (StateId s : epsilon_from) nwa.states[s].epsilon.push_back({s, weight_of_mask(1)});
  return nwa;
}

// Per state: the DEFAULT_LABEL targets that remain, in order.
std::vector<std::vector<StateId>> default_targets(const Nwa& nwa) {
  // A missing entry and an empty target list both read as an empty vector here, so the tests look
  // for leftover empty lists separately.
  std::vector<std::vector<StateId>> out;
  for (const auto& st : nwa.states) {
    std::vector<StateId> t;
    auto it = st.transitions.find(DEFAULT_LABEL);
    if (it != st.transitions.end())
      for (const auto& e : it->second) t.push_back(e.target);
    out.push_back(t);
  }
  return out;
}

TEST(PruneDefaults, SettledTargetsWithinTheFinalWeightGo) {
  using Targets = std::vector<std::vector<StateId>>;
  struct Case {
    const char* name;
    Nwa nwa;
    Targets remaining;
  };
  // In the first case 0x000F lies within 0x00FF and the move goes; 0x0F00 in the second does not,
  // and it stays. In the chain, state 1 is settled from the start, and each removal settles the
  // next source: 2, then 0, then 3. In the two-cycle each state waits for the other, so both moves
  // stay.
  Case cases[] = {
      {"settled leaf", build(2, {{0, 0x00FF}, {1, 0x000F}}, {{0, DEFAULT_LABEL, 1, 0x000F}}), {{}, {}}},
      {"weight not within", build(2, {{0, 0x00FF}, {1, 0x000F}}, {{0, DEFAULT_LABEL, 1, 0x0F00}}), {{1}, {}}},
      {"source without final weight", build(2, {{1, 0x000F}}, {{0, DEFAULT_LABEL, 1, 0x000F}}), {{1}, {}}},
      {"target with another label", build(3, {{0, 0x00FF}, {1, 0x000F}}, {{0, DEFAULT_LABEL, 1, 1}, {1, 4, 2, 1}}),
       {{1}, {}, {}}},
      {"target with an epsilon", build(2, {{0, 0x00FF}, {1, 0x000F}}, {{0, DEFAULT_LABEL, 1, 1}}, {1}), {{1}, {}}},
      {"target without final weight", build(2, {{0, 0x00FF}}, {{0, DEFAULT_LABEL, 1, 1}}), {{1}, {}}},
      // The chain runs against the id order: 3 -> 0 -> 2 -> 1.
      {"chain", build(4, {{0, 0xFF}, {1, 0xFF}, {2, 0xFF}, {3, 0xFF}},
                      {{3, DEFAULT_LABEL, 0, 1}, {0, DEFAULT_LABEL, 2, 2}, {2, DEFAULT_LABEL, 1, 4}}),
       {{}, {}, {}, {}}},
      {"two-cycle", build(2, {{0, 0xFF}, {1, 0xFF}}, {{0, DEFAULT_LABEL, 1, 1}, {1, DEFAULT_LABEL, 0, 1}}), {{1}, {0}}},
      // 0 keeps its unsettled and its too-wide targets, in order; 1 repeats a settled target.
      {"mixed targets", build(5, {{0, 0x00FF}, {1, 0xFF}, {2, 0x0F}, {4, 1}},
                              {{0, DEFAULT_LABEL, 2, 1}, {0, DEFAULT_LABEL, 3, 1}, {0, DEFAULT_LABEL, 4, 0xF00},
                               {0, DEFAULT_LABEL, 4, 1}, {1, DEFAULT_LABEL, 2, 1}, {1, DEFAULT_LABEL, 2, 1}}),
       {{3, 4}, {}, {}, {}, {}}},
  };
  for (Case& c : cases) {
    prune_default_transitions(c.nwa.states);
    EXPECT_EQ(default_targets(c.nwa), c.remaining) << c.name;
    for (const auto& st : c.nwa.states)
      for (const auto& [label, targets] : st.transitions) EXPECT_FALSE(targets.empty()) << c.name;
  }
}

TEST(PruneDefaults, EmptyListsGoAndBadTargetsStop) {
  Nwa nwa = build(2, {}, {{0, 5, 1, 1}});
  // Indexing alone creates an entry with no targets; this one and the DEFAULT_LABEL one below must
  // be erased, while the move on label 5 stays.
  nwa.states[0].transitions[7];
  nwa.states[1].transitions[DEFAULT_LABEL];
  prune_default_transitions(nwa.states);
  EXPECT_EQ(nwa.states[0].transitions.size(), 1u);
  EXPECT_TRUE(nwa.states[1].transitions.empty());

  // State 0 is the only state, so target 5 does not exist; the pass must stop with InternalStop
  // instead of skipping the move.
  Nwa bad = build(1, {{0, 1}}, {{0, DEFAULT_LABEL, 5, 1}});
  EXPECT_THROW(prune_default_transitions(bad.states), InternalStop);
}

}  // namespace
}  // namespace quarvel::compiler::stages
