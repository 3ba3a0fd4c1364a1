// The template-DFA advance on hand-built templates: the result is the union
// of the stacks accepted at final states, whichever walk decides it (the
// linear walk on one Segment stack, the general walk otherwise); broken
// templates stop with their messages; a validated template that disagrees
// with the table stops the advance.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ds/gss/explicit_stacks.hpp"
#include "ds/gss/path_enumeration.hpp"
#include "platform/errors.hpp"
#include "runtime/commit/stack_helpers.hpp"
#include "runtime/commit/template_advance/template_advance.hpp"
#include "../commit_test_support.hpp"

namespace quarvel::runtime::commit {
namespace {

using ds::gss::ExplicitStack;
using ds::gss::TerminalsDisallowed;
using StackSet = std::set<std::vector<std::uint32_t>>;

// The last value of each vector is the top of the stack, the end that templates pop from and push
// to.
LeveledGss stacks_of(const StackSet& stacks, TerminalsDisallowed side_map = TerminalsDisallowed::empty()) {
  std::vector<ExplicitStack> list;
  for (const auto& s : stacks) list.push_back(ExplicitStack{s, side_map});
  return ds::gss::gss_from_stacks(list);
}

// Order and side maps are dropped, so graphs of different shape compare equal when they hold the
// same stacks.
StackSet held(const LeveledGss& gss) {
  StackSet out;
  const auto stacks = ds::gss::enumerate_stacks(gss, 4096);
  for (const auto& s : *stacks) out.insert(s.values);
  return out;
}

// A template from compact parts: pop, read and push states as label ->
// target maps, the final states of each, and the links.
struct Spec {
  std::vector<std::map<automata::Label, std::uint32_t>> pop, read, push;
  std::set<std::uint32_t> pop_final, read_final, push_final;
  // Each list is indexed by the source state and names the state entered in the next DFA:
  // `{std::nullopt, 0u}` leaves state 0 without a link and sends state 1 to state 0. A list may
  // stop short of later states that have no link.
  TemplateLinks pop_to_read, pop_to_push, read_to_push;
};

// Nothing is checked here, so a Spec can carry labels its DFA must not have, as the
// broken-template rows need.
CommitTemplate make_template(const Spec& s) {
  auto dfa = [](const auto& states, const std::set<std::uint32_t>& finals) {
    TemplateDfa d;
    for (std::uint32_t i = 0; i < states.size(); ++i) {
      TemplateDfaState st;
      st.transitions.insert(states[i].begin(), states[i].end());
      st.is_final = finals.count(i) > 0;
      d.states.push_back(std::move(st));
    }
    return d;
  };
  return CommitTemplate{dfa(s.pop, s.pop_final), dfa(s.read, s.read_final), dfa(s.push, s.push_final),
                        s.pop_to_read,         s.pop_to_push,              s.read_to_push};
}

constexpr automata::Label D = TEMPLATE_DEFAULT_LABEL;

TEST(TemplateDfaAdvanceTest, AcceptedStacksOfBothWalks) {
  const StackSet linear{{0, 1, 2}};
  const StackSet branching{{0, 1, 2}, {0, 3}};
  struct Row {
    const char* name;
    Spec spec;
    StackSet input;
    StackSet expected;
  };
  // In the label rows top 2 follows its own label to final state 1 and leaves {0, 1}; top 3 has
  // only the default, reaches state 2, and the link pushes 9, giving {0, 9}. Reading keeps the
  // value, so 2 stays under the pushed 7, while {0, 3} ends in a read state neither final nor
  // linked and drops out. In the popping cycle state 0 is final on each visit, so the stack is
  // accepted at every height down to the empty one.
  const std::vector<Row> rows = {
      {"final start without moves keeps the stacks", {{{}}, {}, {}, {0}}, linear, linear},
      {"explicit label beats the default (linear)",
       {{{{2, 1}, {D, 2}}, {}, {}}, {}, {{{push_label(9), 1}}, {}}, {1}, {}, {1}, {}, {std::nullopt, std::nullopt, 0u}},
       linear, {{0, 1}}},
      {"explicit label beats the default (general)",
       {{{{2, 1}, {D, 2}}, {}, {}}, {}, {{{push_label(9), 1}}, {}}, {1}, {}, {1}, {}, {std::nullopt, std::nullopt, 0u}},
       branching, {{0, 1}, {0, 9}}},
      {"final state with a move gives both", {{{{2, 1}}, {}}, {}, {}, {0, 1}}, linear, {{0, 1, 2}, {0, 1}}},
      {"two pushes give two stacks", {{{}}, {}, {{{push_label(5), 1}, {push_label(6), 1}}, {}}, {}, {}, {1}, {}, {0u}},
       {{0}}, {{0, 5}, {0, 6}}},
      {"read then push", {{{}}, {{{2, 1}, {3, 2}}, {}, {}}, {{{push_label(7), 1}}, {}}, {}, {}, {1}, {0u}, {}, {std::nullopt, 0u}},
       branching, {{0, 1, 2, 7}}},
      {"a pop below the empty stack yields nothing", {{{{D, 1}}, {{D, 2}}, {}}, {}, {}, {2}}, {{0}}, {}},
      {"the empty stack extended through a push link",
       {{{{0, 1}}, {}}, {}, {{{push_label(4), 1}}, {}}, {}, {}, {1}, {}, {std::nullopt, 0u}}, {{0}}, {{4}}},
      {"a popping cycle gives every suffix", {{{{D, 0}}}, {}, {}, {0}}, linear, {{0, 1, 2}, {0, 1}, {0}, {}}},
  };
  for (const Row& r : rows) {
    const CommitTemplate t = make_template(r.spec);
    EXPECT_EQ(held(template_dfa_advance(t, stacks_of(r.input))), r.expected) << r.name;
  }
}

TEST(TemplateDfaAdvanceTest, UnchangedStacksKeepTheirSideMap) {
  const TerminalsDisallowed side = TerminalsDisallowed::from_pairs({{3, {1, 2}}});
  const LeveledGss in = stacks_of({{0, 4}}, side);
  // Pop state 0 is final and has no moves, so the stack comes out as it went in and its side map
  // must too.
  const CommitTemplate t = make_template(Spec{{{}}, {}, {}, {0}});
  const LeveledGss out = template_dfa_advance(t, in);
  const auto stacks = *ds::gss::enumerate_stacks(out, 16);
  ASSERT_EQ(stacks.size(), 1u);
  EXPECT_TRUE(ds::gss::side_map_eq(stacks[0].annotation, side));
}

TEST(TemplateDfaAdvanceTest, BrokenTemplatesStop) {
  const StackSet branching{{0, 1}, {0, 2}};
  struct Row {
    Spec spec;
    StackSet input;
    std::string message;
  };
  // Each bad label sits on a state the walk enters; the first and third rows get to theirs through
  // a link from pop state 0. The default label is fine in a pop DFA but refused in a read one.
  // `push_label(4)` shows in its message as -2147483648 + 4.
  const std::vector<Row> rows = {
      {{{{}}, {}, {{{3, 1}}, {}}, {}, {}, {1}, {}, {0u}}, {{0}},
       "commit template push DFA contains non-push label 3 at state 0"},
      {{{{{push_label(4), 1}}, {}}, {}, {}, {1}}, branching,
       "commit template pop DFA contains push label -2147483644 at state 0"},
      {{{{}}, {{{D, 0}}}, {}, {}, {}, {}, {0u}}, branching,
       "commit template read DFA contains non-read label 2147483646 at state 0"},
  };
  for (const Row& r : rows) {
    const CommitTemplate t = make_template(r.spec);
    try {
      template_dfa_advance(t, stacks_of(r.input));
      // Reached only when nothing was thrown; it records the failure and lets the remaining rows
      // run.
      ADD_FAILURE() << "no stop: " << r.message;
    } catch (const InternalStop& e) {
      EXPECT_EQ(e.message(), r.message);
    }
  }
}

TEST(TemplateDfaAdvanceTest, ValidationStopsOnADisagreeingTemplate) {
  auto f = testing::build(testing::path_corpus()[0], 0);
  // "[" (terminal 2) really shifts; an identity template does not.
  f->record.commit_templates.assign(f->record.table.num_terminals, nullptr);
  // A lone final pop state accepts the stack as it is. The other terminals keep a null template.
  f->record.commit_templates[2] = std::make_shared<const CommitTemplate>(make_template(Spec{{{}}, {}, {}, {0}}));
  const LeveledGss start = ds::gss::initial_parser_gss();
  // Without validation the template's answer is taken as it stands, so the start stack comes back
  // although the table would shift.
  EXPECT_EQ(held(advance_on_terminal(f->record, start, 2, AdvanceRoute{true, false})), (StackSet{{0}}));
  try {
    advance_on_terminal(f->record, start, 2, AdvanceRoute{true, true});
    ADD_FAILURE() << "no stop";
  } catch (const InternalStop& e) {
    // `rfind` at position 0 is a starts-with test; the text after `template=` is left open.
    EXPECT_EQ(e.message().rfind("template-DFA advance mismatch for terminal 2; template=", 0), 0u) << e.message();
  }
  // With templates off the validate flag causes no stop, and the table's own result differs from
  // the start stack.
  EXPECT_NE(held(advance_on_terminal(f->record, start, 2, AdvanceRoute{false, true})), (StackSet{{0}}));
}

}  // namespace
}  // namespace quarvel::runtime::commit
