#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_dwa_equivalence.hpp"

#include <gtest/gtest.h>

#include "ds/weight_intersection.hpp"
#include "platform/errors.hpp"
#include "l2p_naive_model.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using naive::set_move;
using naive::weight_of;

constexpr std::uint32_t NO_CLASS = 0xFFFFFFFFu;
using automata::Dwa;


MappedArtifact artifact(std::vector<std::uint32_t> state_classes, std::vector<std::uint32_t> token_classes) {
  MappedArtifact a;
  const auto count = [](const std::vector<std::uint32_t>& v) {
    std::uint32_t n = 0;
    for (std::uint32_t c : v) n = c == NO_CLASS ? n : std::max(n, c + 1);
    return n;
  };
  a.id_map.states = class_map_from_classes(state_classes, count(state_classes));
  a.id_map.tokens = class_map_from_classes(token_classes, count(token_classes));
  return a;
}


TEST(ClassPairing, PairsMembersAndTranslation) {
  struct Case {
    std::vector<std::uint32_t> baseline, candidate;
    std::vector<ClassPair> pairs;
    std::vector<std::vector<std::uint32_t>> baseline_members, candidate_members;
  };
  const std::vector<Case> cases = {
      {{1, 0, 1}, {1, 0, 1}, {{0, 1, 1}, {1, 0, 0}}, {{1}, {0}}, {{1}, {0}}},
      // Only the candidate classifies 1; the baseline list is shorter.
      {{0, NO_CLASS}, {0, 0, 2}, {{0, 0, 0}, {1, NO_CLASS, 0}, {2, NO_CLASS, 2}}, {{0}}, {{0, 1}, {}, {2}}},
      {{NO_CLASS}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const ClassPairing p = pair_class_maps(c.baseline, c.candidate);
    EXPECT_EQ(p.pairs, c.pairs);
    EXPECT_EQ(p.baseline_members, c.baseline_members);
    EXPECT_EQ(p.candidate_members, c.candidate_members);
  }

  // Joint TSIDs: (0,0) (NO_CLASS,0) (NO_CLASS,2); joint tokens: (0,0) (1,1).
  const ClassPairing states = pair_class_maps({0, NO_CLASS, NO_CLASS}, {0, 0, 2});
  const ClassPairing tokens = pair_class_maps({0, 1}, {0, 1});
  JointWeightTranslator baseline = new_joint_weight_translator(states, tokens, 0);
  // FULL is the side's domain: joint TSIDs 1 and 2 have no baseline class.
  EXPECT_TRUE(ds::weight_eq(translate_to_joint(baseline, ds::full_weight()), weight_of({{0, {0, 1}}})));
  // TSID 5 and token 7 lie beyond the members lists: as if absent.
  const ds::Weight local = weight_of({{0, {1, 7}}, {5, {0}}});
  const ds::Weight joint = translate_to_joint(baseline, local);
  EXPECT_TRUE(ds::weight_eq(joint, weight_of({{0, {1}}})));
  EXPECT_EQ(translate_to_joint(baseline, local).identity(), joint.identity());
  EXPECT_TRUE(ds::weight_is_empty(translate_to_joint(baseline, weight_of({{0, {7}}}))));
  JointWeightTranslator candidate = new_joint_weight_translator(states, tokens, 1);
  EXPECT_TRUE(ds::weight_eq(translate_to_joint(candidate, weight_of({{0, {0}}})), weight_of({{0, {0}}, {1, {0}}})));
}

// The baseline merges lexer states 0 and 1 and tokens 10 and 11; the
// candidate keeps them apart. Words: state 0/1 token 10/11 read 5 then 6.
struct Sides {
  MappedArtifact baseline, candidate;
};
Sides equivalent_sides() {
  Sides s;
  s.baseline = artifact({0, 0, 1}, [] {
    std::vector<std::uint32_t> v(12, NO_CLASS);
    v[10] = v[11] = 0;
    return v;
  }());
  s.candidate = artifact({1, 0, 2}, [] {
    std::vector<std::uint32_t> v(12, NO_CLASS);
    v[10] = 1;
    v[11] = 0;
    return v;
  }());
  set_move(s.baseline.automaton.dwa, 0, 5, 1, weight_of({{0, {0}}}));
  set_move(s.baseline.automaton.dwa, 1, 6, 2, ds::full_weight());
  s.baseline.automaton.dwa.states[2].final_weight = weight_of({{0, {0}}});
  // The candidate loops on 7 where nothing can travel (a cycle the search
  // must leave) and spells its weights in its own ids.
  set_move(s.candidate.automaton.dwa, 0, 5, 1, weight_of({{0, {0, 1}}, {1, {0, 1}}}));
  set_move(s.candidate.automaton.dwa, 1, 6, 2, weight_of({{0, {0, 1}}, {1, {0, 1}}, {2, {0}}}));
  set_move(s.candidate.automaton.dwa, 2, 7, 2, weight_of({{2, {1}}}));
  s.candidate.automaton.dwa.states[2].final_weight = ds::full_weight();
  return s;
}

TEST(TerminalDwaComparison, SymbolicVerdictAndShortestWitness) {
  Sides s = equivalent_sides();
  EXPECT_FALSE(compare_terminal_dwas(s.baseline, s.candidate).has_value());
  EXPECT_FALSE(compare_terminal_dwas(s.candidate, s.baseline).has_value());

  // Lexer state 2 now reads 5 6 for token 10 on the candidate only.
  Sides extra = equivalent_sides();
  set_move(extra.candidate.automaton.dwa, 0, 5, 1, weight_of({{0, {0, 1}}, {1, {0, 1}}, {2, {1}}}));
  set_move(extra.candidate.automaton.dwa, 1, 6, 2, weight_of({{0, {0, 1}}, {1, {0, 1}}, {2, {0, 1}}}));
  EXPECT_EQ(compare_terminal_dwas(extra.baseline, extra.candidate),
            (TerminalDwaWitness{{5, 6}, 2, 10, false, true}));

  // Final weights that disagree at the start: an empty word.
  Sides start = equivalent_sides();
  start.candidate.automaton.dwa.states[0].final_weight = weight_of({{0, {0}}});
  EXPECT_EQ(compare_terminal_dwas(start.baseline, start.candidate), (TerminalDwaWitness{{}, 1, 11, false, true}));

  // A label only the candidate has: the baseline side leaves its DWA.
  Sides label = equivalent_sides();
  set_move(label.candidate.automaton.dwa, 1, -3, 2, weight_of({{1, {1}}}));
  EXPECT_EQ(compare_terminal_dwas(label.baseline, label.candidate),
            (TerminalDwaWitness{{5, static_cast<automata::Label>(-3)}, 0, 10, false, true}));

  // Nothing classified on either side: equivalent without a search.
  MappedArtifact accepting = artifact({NO_CLASS}, {NO_CLASS});
  accepting.automaton.dwa.states.resize(1);
  accepting.automaton.dwa.states[0].final_weight = ds::full_weight();
  EXPECT_FALSE(compare_terminal_dwas(accepting, artifact({}, {NO_CLASS})).has_value());
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
