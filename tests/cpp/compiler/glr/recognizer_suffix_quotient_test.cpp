// The recognizer suffix quotient: the switch, the cells it rewrites and
// those it leaves, the rows of quotient states (memo, self reference,
// nested sets), failed builds and the three caps; and as oracle, the
// language of hand tables and of grammar tables whose reduce cells were
// turned into stack shifts stays the same.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/glr_table.hpp"
#include "compiler/glr/table/optimize/recognizer_suffix_quotient.hpp"
#include "compiler/glr/table/optimize/reduce_cell_inlining.hpp"
#include "compiler/glr/table/row_services.hpp"
#include "compiler/glr/table/table_validate.hpp"
#include "glr_test_support.hpp"
#include "support/scoped_env.hpp"
#include "table_test_support.hpp"

namespace quarvel::compiler::glr {
namespace {

using namespace testing;
using quarvel::test_support::ScopedEnv;

Action guarded_shifts(std::vector<GuardedStackShift> shifts) { return Action{Action::GuardedStackShifts{std::move(shifts)}}; }
Action shift_only_split(std::uint32_t target) { return Action{Action::Split{StateTarget{target, false}, {}, false}}; }

const Action& cell(const GLRTable& t, std::uint32_t state, std::uint32_t terminal) {
  const Action* a = row_action(t.action_rows.at(state), terminal);
  if (a == nullptr) internal_stop("test: no action in the cell");
  return *a;
}

// State 0 holds the cell under test on terminal 0; states 1 to 3 accept on
// terminals 1 to 3 (so no two merge); state 4 is reached from nowhere.
GLRTable cell_table(Action under_test) {
  return table_of(4, {sparse_row({{0, std::move(under_test)}}), sparse_row({{1, accept()}}), sparse_row({{2, accept()}}),
                      sparse_row({{3, accept()}}), sparse_row({{3, shift_to(1)}})});
}

TEST(RecognizerSuffixQuotientTest, SwitchAndTablesWithoutCandidates) {
  for (const char* off : {"1", "true", "yes"}) {
    ScopedEnv env("QUARVEL_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT", off);
    GLRTable t = cell_table(shift_only_split(1));
    const GLRTable before = t;
    recognizer_suffix_quotient(t);
    EXPECT_TRUE(same_table(t, before)) << off;
  }
  for (std::optional<std::string> on : {std::optional<std::string>("0"), std::optional<std::string>("off"),
                                        std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("QUARVEL_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT", on);
    GLRTable t = cell_table(shift_only_split(1));
    recognizer_suffix_quotient(t);
    EXPECT_EQ(cell(t, 0, 0), shift_to(1)) << on.value_or("<unset>");
    // Pruning ran: only 0 and 1 are reachable.
    EXPECT_EQ(t.num_states, 2u);
  }
  // Nothing to rewrite: no pruning, no merging (the unreachable state stays).
  for (Action unchanged : {shift_to(1), reduce_by(0, 1), accept(), stack_shifts({{1, {1, 2}}}),
                           Action{Action::Split{StateTarget{1, false}, {{0, 1}}, false}},
                           Action{Action::Split{StateTarget{1, false}, {}, true}}}) {
    GLRTable t = cell_table(unchanged);
    const GLRTable before = t;
    recognizer_suffix_quotient(t);
    EXPECT_TRUE(same_table(t, before));
  }
}

TEST(RecognizerSuffixQuotientTest, CellsRewrittenOrKept) {
  struct Case {
    const char* name;
    Action before;
    Action after;
  };
  const Case cases[] = {
      {"shift-only split", shift_only_split(2), shift_to(2)},
      {"one push, pop 0", stack_shifts({{0, {2}}}), shift_to(2)},
      {"one push, pop 1", stack_shifts({{1, {2}}}), shift_to(2, true)},
      {"different pops", stack_shifts({{0, {1}}, {1, {2}}}), stack_shifts({{0, {1}}, {1, {2}}})},
      // One group of one alternative is not quotiented (and is already canonical).
      {"one wide alternative", stack_shifts({{1, {1, 2}}}), stack_shifts({{1, {1, 2}}})},
      // Guards and shifts out of order, with repeats: the canonical list.
      {"guarded, not canonical",
       guarded_shifts({{{{2, {3, 1}}, {0, {2}}, {0, {2}}}, 1, {2}}, {{{0, {1}}}, 1, {2}}, {{{0, {1}}}, 1, {2}}}),
       guarded_shifts({{{{0, {1}}}, 1, {2}}, {{{0, {2}}, {2, {1, 3}}}, 1, {2}}})},
      // Guarded shifts of equal guards and pop but a single alternative each.
      {"guarded groups of one", guarded_shifts({{{{0, {1}}}, 1, {2}}, {{{0, {3}}}, 1, {2}}}),
       guarded_shifts({{{{0, {1}}}, 1, {2}}, {{{0, {3}}}, 1, {2}}})},
  };
  for (const Case& c : cases) {
    GLRTable t = cell_table(c.before);
    // Everything reachable whatever the cell does.
    t.action_rows[0] = sparse_row({{0, c.before}, {1, shift_to(1)}, {2, shift_to(3)}, {3, shift_to(4)}});
    recognizer_suffix_quotient(t);
    table_validate(t, c.name);
    EXPECT_EQ(cell(t, 0, 0), c.after) << c.name;
    EXPECT_EQ(t.num_states, 5u) << c.name;
  }
}

TEST(RecognizerSuffixQuotientTest, QuotientStatesAndTheirRows) {
  // 4 shifts 9, 6 shifts 9 replacing; 9 accepts at the end. Gotos on X (0):
  // 4 -> 5 pushed, 6 -> 7 replacing. States 1 and 2 go to themselves on Y (1).
  GLRTable t = table_of(2,
                        {sparse_row({}), sparse_row({}), sparse_row({}), sparse_row({}), sparse_row({{0, shift_to(9)}}),
                         sparse_row({}), sparse_row({{0, shift_to(9, true)}}), sparse_row({}), sparse_row({}),
                         sparse_row({{END_OF_INPUT, accept()}})},
                        {GotoRow{}, goto_row({{1, {1, true}}}), goto_row({{1, {2, true}}}), GotoRow{},
                         goto_row({{0, {5, false}}}), GotoRow{}, goto_row({{0, {7, true}}}), GotoRow{}, GotoRow{},
                         GotoRow{}});
  rebuild_advance_rows(t);
  SuffixQuotientContext context;
  // The effects {1, [3, 4, 9]} and {1, [9]} share one group: q2 for them.
  EXPECT_EQ(intern_quotient_state(context, t, {{6}, {3, 4}, {6}}), 10u);
  EXPECT_EQ(t.num_states, 13u);
  EXPECT_EQ(t.advance_rows.size(), 13u);
  EXPECT_EQ(context.created, 3u);
  EXPECT_EQ(cell(t, 10, 0), shift_to(11, true));
  EXPECT_EQ(context.memo.at(SuffixAlternativeSet{{3, 4, 9}, {9}}), 11u);
  EXPECT_EQ(cell(t, 11, END_OF_INPUT), accept());
  EXPECT_EQ(t.advance_rows[11], advance_row_of(t.action_rows[11], 2));
  // The goto on X leads to [[3, 4, 5], [7]], built after the terminals.
  EXPECT_EQ(*t.goto_rows[10].find(0), (StateTarget{12, true}));
  EXPECT_EQ(context.memo.at(SuffixAlternativeSet{{3, 4, 5}, {7}}), 12u);
  // Memoized: the same set in another order names the same state.
  EXPECT_EQ(intern_quotient_state(context, t, {{3, 4}, {6}}), 10u);
  EXPECT_EQ(t.num_states, 13u);
  // A goto of the alternatives back to the same set names the state itself.
  EXPECT_EQ(intern_quotient_state(context, t, {{1}, {2}}), 13u);
  EXPECT_EQ(*t.goto_rows[13].find(1), (StateTarget{13, true}));
  // A goto to one alternative of two states gets a quotient state of its own.
  t.goto_rows[1] = goto_row({{0, {5, false}}});
  EXPECT_EQ(intern_quotient_state(context, t, {{1}, {8}}), 14u);
  EXPECT_EQ(*t.goto_rows[14].find(0), (StateTarget{15, true}));
  EXPECT_EQ(context.memo.at(SuffixAlternativeSet{{1, 5}}), 15u);
  // A single state stands for itself; nothing is created.
  EXPECT_EQ(intern_quotient_state(context, t, {{4}, {4}}), 4u);
  EXPECT_EQ(t.num_states, 16u);
  table_validate(t, "quotient states");
}

TEST(RecognizerSuffixQuotientTest, FailedBuildsAndCaps) {
  // 1 accepts at the end, 2 shifts 3 there: a set of both cannot be built.
  const auto base = [] {
    return table_of(1, {sparse_row({}), sparse_row({{END_OF_INPUT, accept()}}), sparse_row({{END_OF_INPUT, shift_to(3)}}),
                        sparse_row({}), sparse_row({{0, stack_shifts({{0, {3}}, {2, {2}}})}}), sparse_row({})});
  };
  {
    GLRTable t = base();
    rebuild_advance_rows(t);
    const GLRTable before = t;
    SuffixQuotientContext context;
    EXPECT_FALSE(intern_quotient_state(context, t, {{1}, {2}}));
    EXPECT_TRUE(same_table(t, before));
    EXPECT_EQ(context.created, 0u);
    EXPECT_TRUE(context.failed.contains(SuffixAlternativeSet{{1}, {2}}));
    EXPECT_TRUE(context.memo.empty());
    // A row that keeps several plain stack shifts is rejected the same way.
    EXPECT_FALSE(intern_quotient_state(context, t, {{4}, {5}}));
    EXPECT_TRUE(same_table(t, before));
    // The next quotient state gets the number the failed one had.
    EXPECT_EQ(intern_quotient_state(context, t, {{2}, {3}}), 6u);
    // A failed set is not tried again.
    t.action_rows[1] = sparse_row({});
    EXPECT_FALSE(intern_quotient_state(context, t, {{1}, {2}}));
  }
  {
    // The width cap counts states of one alternative, the alternative cap
    // distinct alternatives, the state cap states present from this run.
    GLRTable t = table_of(1, std::vector<ActionRow>(80));
    SuffixQuotientContext context;
    const SuffixAlternative nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_FALSE(intern_quotient_state(context, t, {nine, {1}}));
    EXPECT_TRUE(intern_quotient_state(context, t, {{1, 2, 3, 4, 5, 6, 7, 8}, {1}}));
    SuffixAlternativeSet many;
    for (std::uint32_t s = 0; s < 65; ++s) many.push_back({s});
    EXPECT_FALSE(intern_quotient_state(context, t, many));
    many.pop_back();
    many.push_back({0});
    EXPECT_TRUE(intern_quotient_state(context, t, many));
    context.max_states = 3;
    const std::optional<std::uint32_t> third = intern_quotient_state(context, t, {{1}, {2}});
    EXPECT_TRUE(third);
    EXPECT_FALSE(intern_quotient_state(context, t, {{1}, {3}}));
    EXPECT_EQ(intern_quotient_state(context, t, {{2}, {1}}), third);
  }
  const std::pair<std::optional<std::string>, std::uint64_t> values[] = {
      {"0", 4096}, {std::nullopt, 4096}, {"x", 4096}, {"1", 1}, {"2", 2}};
  for (const auto& [text, expected] : values) {
    ScopedEnv env("QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_STATES", text);
    ScopedEnv alts("QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_ALTS", "3");
    ScopedEnv width("QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WIDTH", "0");
    const SuffixQuotientContext context = SuffixQuotientContext::from_environment();
    EXPECT_EQ(context.max_states, expected) << text.value_or("<unset>");
    EXPECT_EQ(context.max_alts, 3u);
    EXPECT_EQ(context.max_width, 8u);
  }
}

TEST(RecognizerSuffixQuotientTest, CellsOfOneSetShareAState) {
  // Terminals 0 and 1 of state 0 push the same two suffixes, the second cell
  // in another order and with a repeat; 3 and 5 end the input on distinct
  // terminals so that nothing merges.
  GLRTable t = table_of(4, {sparse_row({{0, stack_shifts({{0, {2, 3}}, {0, {5}}})},
                                        {1, stack_shifts({{0, {5}}, {0, {2, 3}}, {0, {5}}})}}),
                            sparse_row({}), sparse_row({}), sparse_row({{2, shift_to(1)}}), sparse_row({}),
                            sparse_row({{3, shift_to(4, true)}})});
  recognizer_suffix_quotient(t);
  table_validate(t, "shared");
  const Action& first = cell(t, 0, 0);
  EXPECT_EQ(first, cell(t, 0, 1));
  ASSERT_TRUE(std::holds_alternative<Action::Shift>(first.kind));
  const std::uint32_t q = std::get<Action::Shift>(first.kind).target;
  EXPECT_FALSE(std::get<Action::Shift>(first.kind).replace);
  // The quotient state acts like both suffixes, popping itself: 3's shift
  // on 2 pushes over [2, 3], 5's replacing shift on 3 takes its place.
  EXPECT_EQ(row_cell_count(t.action_rows[q]), 2u);
  const auto* pushed = std::get_if<Action::StackShifts>(&cell(t, q, 2).kind);
  ASSERT_NE(pushed, nullptr);
  ASSERT_EQ(pushed->shifts.size(), 1u);
  EXPECT_EQ(pushed->shifts[0].pop, 1u);
  EXPECT_EQ(pushed->shifts[0].pushes.size(), 3u);
  const auto* replaced = std::get_if<Action::Shift>(&cell(t, q, 3).kind);
  ASSERT_NE(replaced, nullptr);
  EXPECT_TRUE(replaced->replace);
}

// Random small tables of shifts, stack shifts and accepts, and with
// `reductions` of random reduce cells too.
GLRTable random_quotient_table(std::mt19937& rng, bool reductions = false) {
  const std::uint32_t states = 4 + rng() % 6;
  const std::uint32_t terminals = 2;
  const auto state = [&] { return static_cast<std::uint32_t>(rng() % states); };
  std::vector<ActionRow> rows;
  std::vector<GotoRow> gotos;
  for (std::uint32_t s = 0; s < states; ++s) {
    ActionRow row{ActionRow::Sparse{}};
    for (std::uint32_t t : {0u, 1u, END_OF_INPUT}) {
      const std::uint32_t pick = rng() % 8;
      if (t == END_OF_INPUT) {
        if (pick < 3) row_set_action(row, t, accept());
        continue;
      }
      if (pick == 0) row_set_action(row, t, shift_to(state(), rng() % 2));
      if (pick >= 2 && pick <= 5) {
        std::vector<StackShift> shifts;
        const std::uint32_t count = 1 + rng() % 3;
        for (std::uint32_t i = 0; i < count; ++i) {
          StackShift shift{static_cast<std::uint32_t>(rng() % 2), {}};
          for (std::uint32_t k = 0, n = 1 + rng() % 2; k < n; ++k) shift.pushes.push_back(state());
          shifts.push_back(shift);
        }
        row_set_action(row, t, stack_shifts(shifts));
      }
      if (pick == 6) row_set_action(row, t, shift_only_split(state()));
      if (pick == 7 && reductions) row_set_action(row, t, reduce_by(rng() % 2, rng() % 3));
    }
    rows.push_back(std::move(row));
    GotoRow go;
    for (std::uint32_t n = 0; n < 2; ++n)
      if (rng() % 2) goto_row_insert(go, n, state(), rng() % 2);
    gotos.push_back(std::move(go));
  }
  GLRTable t = table_of(terminals, std::move(rows), std::move(gotos));
  rebuild_advance_rows(t);
  return t;
}

// The pass (at every cap setting) never changes which strings the table
// accepts.
TEST(RecognizerSuffixQuotientTest, RandomTablesKeepTheirLanguage) {
  std::mt19937 rng(57);
  const auto strings = all_strings(2, 5);
  std::size_t quotiented = 0;
  for (int round = 0; round < 12; ++round) {
    const GLRTable before = random_quotient_table(rng);
    for (const char* cap : {"16", "1", "2"}) {
      ScopedEnv env("QUARVEL_RECOGNIZER_SUFFIX_QUOTIENT_MAX_STATES", cap);
      GLRTable after = before;
      recognizer_suffix_quotient(after);
      table_validate(after, "random");
      quotiented += !same_table(after, before);
      for (const auto& input : strings) {
        ASSERT_EQ(table_accepts(after, input), table_accepts(before, input))
            << "round " << round << " cap " << cap << " input " << describe(input);
      }
    }
  }
  // The property is not vacuous: the pass rewrote tables.
  EXPECT_GT(quotiented, 6u);
}

// Through random reductions the enumeration of a quotient row branches at
// every exposed entry into every state with the goto: these tables took
// seconds to minutes each. A run spends a bounded number of enumeration
// calls; builds past it fail and leave their cells, and the language stays.
TEST(RecognizerSuffixQuotientTest, RandomTablesWithReductionsEndWithinTheVisitLimit) {
  std::mt19937 rng(57);
  const auto strings = all_strings(2, 4);
  for (int round = 0; round < 4; ++round) {
    const GLRTable before = random_quotient_table(rng, true);
    GLRTable after = before;
    recognizer_suffix_quotient(after);
    table_validate(after, "random with reductions");
    for (const auto& input : strings)
      ASSERT_EQ(table_accepts(after, input), table_accepts(before, input)) << "round " << round << " " << describe(input);
  }
}

// The states that can lie directly below each state, over-approximated from
// pushes and replacing moves (enough for the inlining to stay sound).
std::vector<StateList> predecessors_of(const GLRTable& t) {
  std::vector<std::set<std::uint32_t>> below(t.num_states);
  bool grew = true;
  const auto moved = [&](std::uint32_t from, const StateTarget& to) {
    const std::size_t size = below[to.target].size();
    if (to.replace) {
      below[to.target].insert(below[from].begin(), below[from].end());
    } else {
      below[to.target].insert(from);
    }
    grew = grew || below[to.target].size() != size;
  };
  while (grew) {
    grew = false;
    for (std::uint32_t s = 0; s < t.num_states; ++s) {
      for_each_row_action(t.action_rows[s], [&](std::uint32_t, const Action& a) {
        if (const auto* shift = std::get_if<Action::Shift>(&a.kind)) moved(s, {shift->target, shift->replace});
        if (const auto* split = std::get_if<Action::Split>(&a.kind))
          if (split->shift) moved(s, *split->shift);
      });
      for (std::uint32_t e = 0; e < t.num_states; ++e)
        t.goto_rows[e].for_each([&](std::uint32_t, const StateTarget& to) { moved(e, to); });
    }
  }
  std::vector<StateList> out(t.num_states);
  for (std::uint32_t s = 0; s < t.num_states; ++s) out[s].assign(below[s].begin(), below[s].end());
  return out;
}

// Every reduce cell whose stack effects can be computed becomes those effects.
void inline_every_reduce_cell(GLRTable& t) {
  const std::vector<StateList> predecessors = predecessors_of(t);
  std::vector<std::vector<CellInlineResult>> proposals;
  InliningBudget budget;
  for (std::uint32_t s = 0; s < t.num_states; ++s) {
    AncestorCache cache;
    std::vector<CellDependency> dependencies;
    proposals.push_back(evaluate_reduce_cells({t, predecessors, s, nullptr, cache, dependencies, budget}));
  }
  for (std::uint32_t s = 0; s < t.num_states; ++s)
    for (CellInlineResult& r : proposals[s])
      if (r.outcome == CellInlineOutcome::Replace) row_set_action(t.action_rows[s], r.terminal, std::move(*r.action));
}

TEST(RecognizerSuffixQuotientTest, GrammarTablesWithInlinedReductionsKeepTheirLanguage) {
  struct Grammar {
    const char* name;
    std::uint32_t num_terminals;
    std::vector<std::string> rules;
    char start = 'S';
  };
  const Grammar grammars[] = {
      {"ambiguous sum", 2, {"E -> E a E", "E -> b"}, 'E'},
      {"unit chains", 4, {"E -> T", "T -> F", "F -> P", "P -> a", "P -> b E c", "E -> E d T", "T -> T d F"}, 'E'},
      {"precedence levels", 4,
       {"E -> E a F", "E -> F", "F -> F b G", "F -> G", "G -> c G", "G -> H", "H -> d", "H -> c E"}, 'E'},
      {"dangling else", 3, {"S -> a S", "S -> a S b S", "S -> c"}},
      {"lr1 not lalr", 5, {"S -> a A d", "S -> b B d", "S -> a B e", "S -> b A e", "A -> c", "B -> c"}},
      {"nullable tail", 3, {"S -> A B", "A -> a", "B ->", "B -> c"}},
      {"shared suffixes", 3, {"S -> A c", "S -> B c", "A -> a", "A -> a b", "B -> b", "B -> a a"}},
  };
  for (const Grammar& g : grammars) {
    const grammar::GrammarDef def = make_grammar(g.num_terminals, g.rules, g.start);
    GLRTable table;
    {
      ScopedEnv off("QUARVEL_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT", "1");
      ScopedEnv sparse("QUARVEL_DISABLE_DEFAULT_ACTION_ROWS", "1");
      table = glr_table(analyze_grammar(def), 0);
    }
    inline_every_reduce_cell(table);
    const GLRTable inlined = table;
    recognizer_suffix_quotient(table);
    table_validate(table, g.name);
    for (const auto& input : all_strings(g.num_terminals, g.num_terminals <= 2 ? 6 : 4)) {
      const bool expected = earley_accepts(def, input);
      ASSERT_EQ(table_accepts(inlined, input), expected) << g.name << " inlined " << describe(input);
      EXPECT_EQ(table_accepts(table, input), expected) << g.name << " " << describe(input);
    }
  }
}

}  // namespace
}  // namespace quarvel::compiler::glr
