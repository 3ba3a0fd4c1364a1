/*
 * Checks how the effect of one terminal on a partly known parser stack is summarised as entries
 * popped, entries pushed and reductions that leave the known part. Hand-built tables go through a
 * helper that indexes the actions and characterizes one terminal, and the result is compared with
 * a written-out value. Other tables drive the walk into its two stopping errors, and a 600-state
 * table is checked against a walk done one state at a time. The last test covers all terminals
 * together, where equal action signatures share work, and sets environment switches that it must
 * clear again.
 */
#include "compiler/stages/templates/characterize.hpp"

#include <gtest/gtest.h>

#include "compiler/glr/table_test_support.hpp"
#include "platform/errors.hpp"

namespace quarvel::compiler::stages {
namespace {

using glr::Action;
using glr::testing::goto_row;
using glr::testing::guarded;
using glr::testing::reduce_by;
using glr::testing::shift_to;
using glr::testing::sparse_row;
using glr::testing::table_of;

constexpr std::uint32_t A = 0;  // terminals
constexpr std::uint32_t N = 0, M = 1;  // nonterminals

StateMatcher S(std::uint32_t s) { return state_matcher(s); }
// Dereferences the optional unchecked, so the list must not be empty: matcher_from_states({})
// holds no value.
StateMatcher Ss(std::vector<std::uint32_t> s) { return *matcher_from_states(std::move(s)); }
const StateMatcher ANY = any_matcher();


TerminalCharacterization of(const glr::GLRTable& table, std::uint32_t terminal = A) {
  return characterize_terminal(table, build_terminal_action_index(table, table.num_terminals), terminal);
}

TEST(TerminalCharacterization, MatchersOrderAndNormalize) {
  EXPECT_FALSE(matcher_from_states({}).has_value());
  // Duplicates are dropped, so {5, 5} equals the single-state matcher for 5 and {9, 2, 9} becomes
  // the sorted set {2, 9}.
  EXPECT_EQ(*matcher_from_states({5, 5}), S(5));
  EXPECT_EQ(*matcher_from_states({9, 2, 9}), (StateMatcher{StateMatcher::States{{2, 9}}}));
  // Kind outranks state numbers: the any matcher comes first, then single states, then sets, so
  // S(7) precedes {1, 2}.
  std::vector<StateMatcher> sorted{Ss({1, 2, 3}), S(7), ANY, Ss({1, 2}), S(2)};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<StateMatcher>{ANY, S(2), S(7), Ss({1, 2}), Ss({1, 2, 3})}));
}

TEST(TerminalCharacterization, EffectsOfSmallTables) {
  struct Case {
    const char* name;
    glr::GLRTable table;
    TerminalCharacterization want;
  };
  // A forwarded pair keeps the top under a conflict cell's shift, as the
  // table's advance does, and leaves reductions as they are.
  glr::GLRTable forwarded =
      table_of(1, {sparse_row({{A, {Action::Split{glr::StateTarget{1, true}, {{N, 1}}, false}}}}), sparse_row({})});
  forwarded.forwarded_shifts.insert({0, A});
  // Each want lists escapes, reduces, nt_escapes, nt_rereduces and all_nts in that order. Patterns
  // run from the top of the stack down, pushes from the bottom up, and matched entries count as
  // popped. A shift from 0 to 1 thus pushes {0, 1}, putting the top back, while with replace it
  // pushes {1}. In the fan-out case the guard reads depth 1 but pops one entry, so the entry it
  // read must be put back; its state has to be known, which splits {3, 4} into pushes {3, 7} and
  // {4, 7}.
  Case cases[] = {
      {"no action", table_of(2, {sparse_row({{1, shift_to(0)}})}), {}},
      {"shift", table_of(1, {sparse_row({{A, shift_to(1)}}), sparse_row({})}), {{{{S(0)}, {0, 1}}}, {}, {}, {}, {}}},
      {"shift with replace", table_of(1, {sparse_row({{A, shift_to(1, true)}}), sparse_row({})}),
       {{{{S(0)}, {1}}}, {}, {}, {}, {}}},
      {"reduce of length 1", table_of(1, {sparse_row({{A, reduce_by(N, 1)}})}), {{}, {{{S(0)}, N}}, {}, {}, {N}}},
      {"conflict cell in a forwarded state", forwarded, {{{{S(0)}, {0, 1}}}, {{{S(0)}, N}}, {}, {}, {N}}},
      {"reduce of length 0 through a goto",
       table_of(1, {sparse_row({{A, reduce_by(N, 0)}}), sparse_row({{A, shift_to(2)}}), sparse_row({})},
                {goto_row({{N, {1, false}}}), {}, {}}),
       {{{{S(0)}, {0, 1, 2}}, {{S(1)}, {1, 2}}}, {}, {{N, {S(0)}, {0, 1, 2}}}, {}, {N}}},
      {"entry through a goto",
       table_of(1, {sparse_row({}), sparse_row({{A, shift_to(3)}}), sparse_row({}), sparse_row({})},
                {{}, {}, goto_row({{N, {1, false}}, {M, {1, true}}}), {}}),
       {{{{S(1)}, {1, 3}}}, {}, {{N, {S(2)}, {2, 1, 3}}, {M, {S(2)}, {1, 3}}}, {}, {N, M}}},
      // Guards: one narrows an unknown entry, one rejects the known top, one
      // runs out of depth order, one lies deeper than its pop, one is empty.
      {"guard narrowing and rejection",
       table_of(1, {sparse_row({{A, guarded({{{{1, {3, 4}}}, 2, {5}},
                                             {{{0, {1}}}, 1, {6}},
                                             {{{2, {3}}, {1, {3}}}, 2, {6}},
                                             {{{3, {3}}}, 2, {6}},
                                             {{{1, {}}}, 2, {6}}})}})}),
       {{{{S(0), Ss({3, 4})}, {5}}}, {}, {}, {}, {}}},
      {"revealed guard fans out",
       table_of(1, {sparse_row({{A, guarded({{{{1, {3, 4}}}, 1, {7}}})}})}),
       {{{{S(0), S(3)}, {3, 7}}, {{S(0), S(4)}, {4, 7}}}, {}, {}, {}, {}}},
  };
  for (Case& c : cases) EXPECT_EQ(of(c.table), c.want) << c.name << "\n" << format_characterization(of(c.table));
}

// Entry on N at state 2 gives the known stack [2, 1], and state 1 reduces M by 2, using it up.
// Entry on M at state 5 gives [5, 4], and state 4 reduces N by 2, using that up too. So 0 leads to
// 1 and 1 back to 0, the path in the message.
TEST(TerminalCharacterization, ReductionCycleStops) {
  // Entering through N reduces below the known part on M, and back.
  glr::GLRTable table = table_of(1,
                                 {sparse_row({}), sparse_row({{A, reduce_by(M, 2)}}), sparse_row({}), sparse_row({}),
                                  sparse_row({{A, reduce_by(N, 2)}}), sparse_row({})},
                                 {{}, {}, goto_row({{N, {1, false}}}), {}, {}, goto_row({{M, {4, false}}})});
  try {
    of(table);
    FAIL() << "no stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), "terminal characterization for terminal 0 contains a reduction cycle: [0, 1, 0]");
  }
}

TEST(TerminalCharacterization, GrowingEmptyReductionsHitTheStackLimit) {
  // Every reduction of length 0 pushes the state again: the known stack grows forever.
  glr::GLRTable table = table_of(1, {sparse_row({{A, reduce_by(N, 0)}})}, {goto_row({{N, {0, false}}})});
  try {
    of(table);
    FAIL() << "no stop";
  } catch (const ConstraintError& e) {
    EXPECT_EQ(e.kind(), ConstraintErrorKind::Compilation);
    EXPECT_EQ(e.message(), "terminal characterization for terminal 0 exceeds 512 known stack entries");
  }
}

TEST(TerminalCharacterization, WideEntryExplorationEqualsTheSequentialOne) {
  // 300 action states, each with its own goto predecessor: chunked in parallel.
  std::vector<glr::ActionRow> rows;
  std::vector<glr::GotoRow> gotos;
  for (std::uint32_t s = 0; s < 600; ++s) {
    // Odd states below 300 shift and even ones reduce M by 2; the upper 300 have no action and
    // serve as goto sources. State 301 goes to 1 on N, which shifts and gives an escape; state 302
    // goes to 2, which reduces M and gives a re-reduction. That makes 150 of each.
    rows.push_back(s < 300 ? sparse_row({{A, s % 2 ? shift_to(s + 300) : reduce_by(M, 2)}}) : sparse_row({}));
    gotos.push_back(s >= 300 ? goto_row({{N, {s - 300, s % 3 == 0}}}) : glr::GotoRow{});
  }
  glr::GLRTable table = table_of(1, rows, gotos);
  const TerminalActionIndex index = build_terminal_action_index(table, 1);
  TerminalCharacterization got = characterize_terminal(table, index, A);
  EXPECT_EQ(got.nt_escapes.size(), 150u);
  EXPECT_EQ(got.nt_rereduces.size(), 150u);
  // The same walk on one start state at a time.
  TerminalCharacterization merged;
  for (std::uint32_t s = 0; s < 300; ++s) {
    // The gotos stay in the copy, so state s keeps its predecessor s + 300 while the other action
    // rows are emptied.
    glr::GLRTable one = table;
    for (std::uint32_t o = 0; o < 300; ++o)
      if (o != s) one.action_rows[o] = sparse_row({});
    TerminalCharacterization part = of(one);
    merged.nt_escapes.insert(merged.nt_escapes.end(), part.nt_escapes.begin(), part.nt_escapes.end());
    merged.nt_rereduces.insert(merged.nt_rereduces.end(), part.nt_rereduces.begin(), part.nt_rereduces.end());
  }
  // The comparison below is of vectors, so it also requires got to list its entries in sorted
  // order.
  std::sort(merged.nt_escapes.begin(), merged.nt_escapes.end());
  std::sort(merged.nt_rereduces.begin(), merged.nt_rereduces.end());
  EXPECT_EQ(got.nt_escapes, merged.nt_escapes);
  EXPECT_EQ(got.nt_rereduces, merged.nt_rereduces);
}

TEST(CharacterizationStage, SignatureClassesAndStatistics) {
  // Terminals 0 and 2 act alike; 1 differs by a replace flag; 3 and 4 have
  // no action at all; 5 differs from 0 only by a forwarded pair.
  glr::GLRTable table = table_of(6, {sparse_row({{0, shift_to(1)}, {1, shift_to(1, true)}, {2, shift_to(1)},
                                                 {5, shift_to(1)}}),
                                     sparse_row({})});
  table.forwarded_shifts.insert({0, 5});
  CharacterizationResult on = characterize_terminals(table, 6);
  EXPECT_EQ(on.terminals, 6u);
  // The classes are {0, 2}, {1}, {3, 4} and {5}: six terminals in four classes leave two hits, and
  // the largest class has two members.
  EXPECT_EQ(on.action_signature_classes, 4u);
  EXPECT_EQ(on.action_quotient_hits, 2u);
  EXPECT_EQ(on.max_action_signature_multiplicity, 2u);
  EXPECT_FALSE(on.characterization_quotient_disabled);
  ASSERT_EQ(on.characterizations.size(), 6u);
  EXPECT_TRUE(on.characterizations.at(3).escapes.empty());

  {
    setenv("QUARVEL_VALIDATE_SPARSE_ACTION_SIGNATURES", "1", 1);
    setenv("QUARVEL_VALIDATE_CHARACTERIZATION_QUOTIENT", " YES ", 1);
    CharacterizationResult validated = characterize_terminals(table, 6);
    EXPECT_EQ(validated.characterizations, on.characterizations);
    // Without the quotient each terminal forms its own class, hence six classes, no hits and a
    // multiplicity of 1, but the characterizations must stay the same.
    setenv("QUARVEL_DISABLE_CHARACTERIZATION_QUOTIENT", "on", 1);
    CharacterizationResult off = characterize_terminals(table, 6);
    // The environment belongs to the whole process, so a switch left set would carry into later
    // tests.
    unsetenv("QUARVEL_DISABLE_CHARACTERIZATION_QUOTIENT");
    unsetenv("QUARVEL_VALIDATE_SPARSE_ACTION_SIGNATURES");
    unsetenv("QUARVEL_VALIDATE_CHARACTERIZATION_QUOTIENT");
    EXPECT_EQ(off.characterizations, on.characterizations);
    EXPECT_EQ(off.action_signature_classes, 6u);
    EXPECT_EQ(off.action_quotient_hits, 0u);
    EXPECT_EQ(off.max_action_signature_multiplicity, 1u);
    EXPECT_TRUE(off.characterization_quotient_disabled);
  }
  CharacterizationResult none = characterize_terminals(table_of(0, {}), 0);
  EXPECT_TRUE(none.characterizations.empty());
  EXPECT_EQ(none.max_action_signature_multiplicity, 0u);
  // Calling rfind with position 0 tests for a prefix; the text stops before the millisecond value,
  // which can differ between runs.
  EXPECT_EQ(characterization_statistics(none).rfind("terminals=0 action_signature_classes=0 action_quotient_hits=0 "
                                                    "max_action_signature_multiplicity=0 characterization_signature_ms=",
                                                    0),
            0u);
}

}  // namespace
}  // namespace quarvel::compiler::stages
