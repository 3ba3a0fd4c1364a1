/*
 * Checks the two-way map between original ids and classes, and the tagged automaton held by a
 * mapped artifact. Maps are built from a per-id class list, then compared field by field or
 * corrupted to make the consistency check fail. The automaton test reuses one artifact for both a
 * DWA and an NWA.
 */
#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"

#include <gtest/gtest.h>

#include "compiler/stages/id_map_and_terminal_dwa/merge/mapped_artifact.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

TEST(ClassMap, FromClassesListsMembersAscendingWithSmallestRepresentative) {
  // Position is the original id, value its class: ids 0 and 2 name class 1, id 3 names class 0,
  // and class 2 stays empty, so its representative is UNMAPPED.
  const ClassMap map = class_map_from_classes({1, UNMAPPED, 1, 0, 7}, 3);
  EXPECT_EQ(map.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{3}, {0, 2}, {}}));
  EXPECT_EQ(map.representatives, (std::vector<std::uint32_t>{3, 0, UNMAPPED}));
  EXPECT_EQ(map.class_of(4), UNMAPPED);  // named a class that does not exist
  EXPECT_EQ(map.class_of(99), UNMAPPED);
  EXPECT_TRUE(class_map_is_consistent(map));
}

TEST(ClassMap, ConsistencyCatchesEachBrokenInvariant) {
  // Classes are {0, 1} and {2}, with representatives 0 and 2; the edits below rely on these
  // positions.
  const ClassMap good = class_map_from_classes({0, 0, 1}, 2);
  struct Case {
    const char* name;
    void (*breakit)(ClassMap&);
  };
  const Case cases[] = {
      {"member listed twice", [](ClassMap& m) { m.internal_to_originals[0].push_back(0); }},
      {"mapped id not listed", [](ClassMap& m) { m.original_to_internal.push_back(1); }},
      {"member of another class", [](ClassMap& m) { m.internal_to_originals[1].push_back(0); }},
      {"representative not a member", [](ClassMap& m) { m.representatives[1] = 0; }},
      {"representative count", [](ClassMap& m) { m.representatives.pop_back(); }},
      {"class beyond the count", [](ClassMap& m) { m.original_to_internal[2] = 5; }},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps each failure down to one edit.
    ClassMap broken = good;
    c.breakit(broken);
    EXPECT_FALSE(class_map_is_consistent(broken)) << c.name;
  }
}

TEST(TerminalAutomaton, TagsKeepTheirNumbers) {
  EXPECT_EQ(static_cast<int>(TerminalAutomatonKind::Dwa), 0);
  EXPECT_EQ(static_cast<int>(TerminalAutomatonKind::TokenDeterministicNwa), 1);
  EXPECT_EQ(static_cast<int>(TerminalAutomatonKind::Nwa), 2);
  MappedArtifact artifact;
  artifact.automaton = terminal_automaton_from_dwa(automata::empty_dwa());
  EXPECT_TRUE(artifact.automaton.is_dwa());
  EXPECT_EQ(artifact.automaton.state_count(), 1u);
  automata::Nwa nwa;
  nwa.states.resize(3);
  artifact.automaton = terminal_automaton_from_nwa(nwa, TerminalAutomatonKind::Nwa);
  EXPECT_EQ(artifact.automaton.state_count(), 3u);
  // The one-state DWA assigned earlier must not survive the switch to an NWA.
  EXPECT_TRUE(artifact.automaton.dwa.states.empty());
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
