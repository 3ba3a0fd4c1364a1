// The parts of the parser-DWA build on small hand-built inputs: terminal
// preparation, the stops, the switches and the profile lines.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "automata/weighted_u32/weighted_oracle.hpp"
#include "compiler/stages/parser_dwa/build_parser_dwa.hpp"
#include "compiler/stages/parser_dwa/fallback_determinize.hpp"
#include "compiler/stages/parser_dwa/final_subtraction.hpp"
#include "compiler/stages/parser_dwa/parser_dwa_oracle.hpp"
#include "compiler/stages/parser_dwa/support_determinize.hpp"
#include "compiler/stages/parser_dwa/template_bundles.hpp"
#include "compiler/stages/templates/templates_task.hpp"
#include "compiler/pipeline/import_pipeline.hpp"
#include "platform/errors.hpp"
#include "support/internal_stop_text.hpp"

namespace quarvel::compiler::stages::parser_dwa {
namespace {

using automata::testing::ScopedEnv;
using id_map_and_terminal_dwa::terminal_automaton_from_dwa;
using id_map_and_terminal_dwa::terminal_automaton_from_nwa;
using namespace testing;


// Checks how the moves of one state are grouped by target, first from a DWA and then from both NWA
// kinds. Every weight is one distinct token, so a weight that lands in the wrong group or is
// united with the wrong neighbour shows up in the comparison.
TEST(TerminalPrep, GroupsByTargetDropNonTerminalsAndEmptyWeights) {
  const Weight w1 = w_of(1), w2 = w_of(2), w3 = w_of(3), wa = w_of(4), wb = w_of(5), wc = w_of(6);
  Dwa d;
  d.states.resize(6);
  for (auto [label, target, w] : {std::tuple{3u, 5u, w1}, {7u, 5u, w2}, {9u, 2u, w3}, {automata::DEFAULT_LABEL, 4u, w1},
                                  {0x80000000u, 4u, w1}, {10u, 4u, w1}, {0u, 3u, ds::empty_weight()}})
    d.states[0].transitions.insert({label, {target, w}});
  // With 10 terminals the valid labels are 0 to 9, so label 10 is the first one dropped. Label 0
  // is a valid terminal but carries the empty weight. Targets 3 and 4 therefore get no group at
  // all, while labels 3 and 7 share the group of target 5.
  const TransitionsByTarget got = terminal_transitions_by_target(terminal_automaton_from_dwa(d), 10, 0);
  EXPECT_EQ(got, (TransitionsByTarget{{2, {{9, w3}}}, {5, {{3, w1}, {7, w2}}}}));
  // State 6 is one past the last of the six states, and asking for it must give an empty result.
  EXPECT_TRUE(terminal_transitions_by_target(terminal_automaton_from_dwa(d), 10, 6).empty());

  Nwa n;
  n.states.resize(2);
  n.starts = {0};
  // Two parallel moves on terminal 4 to one target: the grouping must unite tokens 4 and 5 into a
  // single weight. Terminal 6 goes to the same target but keeps its own entry.
  n.states[0].transitions[4] = {{1, wa}, {1, wb}};
  n.states[0].transitions[6] = {{1, wc}};
  n.states[1].epsilon = {{0, wa}};
  for (auto kind : {TerminalAutomatonKind::TokenDeterministicNwa, TerminalAutomatonKind::Nwa}) {
    const TerminalAutomaton a = terminal_automaton_from_nwa(n, kind);
    EXPECT_EQ(terminal_transitions_by_target(a, 10, 0),
              (TransitionsByTarget{{1, {{4, weight_of(Mask::token(0, 4) | Mask::token(0, 5))}, {6, wc}}}}));
    std::vector<std::vector<Branch>> branches(2);
    const auto prepared = prepare_terminal_states(a, branches, 0, 2);
    // The epsilon move of state 1 is listed for the general kind only. For the token-deterministic
    // kind the preparation leaves it out without stopping; the refusal of such an automaton is
    // checked on the whole build in StopsKeepTheirTexts.
    EXPECT_EQ(prepared[1].epsilon_moves.size(), kind == TerminalAutomatonKind::Nwa ? 1u : 0u);
  }
  const TerminalAutomaton general = terminal_automaton_from_nwa(n, TerminalAutomatonKind::Nwa);
  // State 1 has nothing but its epsilon move, and the grouping covers terminal moves only.
  EXPECT_TRUE(terminal_transitions_by_target(general, 10, 1).empty());
}

struct Json {
  glr::GLRTable table;
  CommitTemplateSet templates;
  std::uint32_t open = 0, close = 0;
};
// Compiled once, on first use, and shared by the tests that follow. When a test runs alone, that
// first use can fall inside the action given to profiled, so the captured text may hold more than
// the output of the parser DWA build.
const Json& json() {
  static const Json j = [] {
    auto artifacts = pipeline::compile_dynamic_from_source(
        stages::testing::read_source_file("demo/json.qvel"), stages::testing::small_byte_vocab(),
        glr::TableConstruction::LegacyRowBisim, compiler::pipeline::qvel_source_format().parse,
        compiler::pipeline::qvel_source_format().transform, {});
    Json out{std::move(artifacts.table), {}};
    // The table has been moved out of the artifacts by now, so the templates must be computed from
    // out.table. The display names were not moved and can still be read below.
    out.templates = templates_task(out.table, out.table.num_terminals).dfas;
    for (std::uint32_t t = 0; t < artifacts.terminal_display_names.size(); ++t) {
      // The names are matched without quotes; an id whose name is not found keeps its initial 0.
      if (artifacts.terminal_display_names[t] == "[") out.open = t;
      if (artifacts.terminal_display_names[t] == "]") out.close = t;
    }
    return out;
  }();
  return j;
}

Dwa build(const TerminalAutomaton& a, bool run_out = false) {
  return build_parser_dwa(json().table, json().table.num_terminals, a, json().templates, run_out);
}

// One token "[" and one token "[ ]".
TerminalAutomaton brackets() {
  // The third word, token 2 on TSID 1, is "[ [". All three words begin with "[", so the trie has
  // four states, and its root has a single edge whose weight holds all three tokens.
  // ProfileSwitchesTakeTheirOwnValueForms counts on that single edge.
  return terminal_automaton_from_dwa(
      trie_dwa({{0, 0, {json().open}}, {0, 1, {json().open, json().close}}, {1, 2, {json().open, json().open}}}));
}

// A group is live as soon as one member has both a nonempty weight and a template. "[" carries the
// first group although the weight of "]" is empty; with an empty template set the weight of "[" is
// not enough.
TEST(ParserDwaBuild, GroupsWithoutLiveTemplatesAreNotLive) {
  const TransitionGroup group{{json().open, w_of(1)}, {json().close, ds::empty_weight()}};
  EXPECT_TRUE(group_has_live_template(group, json().templates));
  EXPECT_FALSE(group_has_live_template({{json().close, ds::empty_weight()}}, json().templates));
  EXPECT_FALSE(group_has_live_template(group, CommitTemplateSet{}));
}

using test_support::internal_stop_text;

TEST(ParserDwaBuild, StopsKeepTheirTexts) {
  Nwa with_epsilon;
  with_epsilon.states.resize(2);
  with_epsilon.starts = {0};
  with_epsilon.states[0].epsilon = {{1, ds::full_weight()}};
  with_epsilon.states[1].final_weight = ds::full_weight();
  // Token 1 is "]" any number of times and then "[": it reads ever deeper,
  // a cyclic parser DWA (token 0 is one "]").
  Dwa loop;
  loop.states.resize(3);
  loop.states[0].transitions.insert({json().close, {1, weight_of(Mask::token(0, 0) | Mask::token(0, 1))}});
  loop.states[1].transitions.insert({json().close, {1, w_of(1)}});
  loop.states[1].transitions.insert({json().open, {2, w_of(1)}});
  // The loop on state 1 carries token 1 only, so token 0 is accepted here after the first "]" and
  // dies on a second one.
  loop.states[1].final_weight = w_of(0);
  loop.states[2].final_weight = w_of(1);
  struct Row {
    const char* check;
    TerminalAutomaton automaton;
    const char* stop;
  };
  const Row rows[] = {
      {nullptr, terminal_automaton_from_nwa(with_epsilon, TerminalAutomatonKind::TokenDeterministicNwa),
       "token-deterministic terminal NWA must not contain epsilon edges"},
      {"QUARVEL_VALIDATE_FALLBACK_SINGLETON_NORMALIZATION", terminal_automaton_from_dwa(loop),
       "fallback singleton validation requires acyclic parser DWAs: "
       "exact weighted DWA equivalence currently supports only acyclic inputs"},
  };
  for (const Row& row : rows) {
    std::optional<ScopedEnv> env;
    // The value "0" still turns this check on. The optional holds the variable for the one build
    // of this row and drops it at the end of the iteration, so the build at the end of the test
    // runs without the check.
    if (row.check) env.emplace(row.check, "0");
    EXPECT_EQ(internal_stop_text([&] { build(row.automaton); }), row.stop);
  }
  // The index checks of the parts, called directly.
  std::vector<std::vector<Branch>> short_list(1);
  Dwa one;
  one.states.resize(1);
  one.states[0].transitions.insert({DEFAULT_LABEL, {0, ds::full_weight()}});
  // Bit 5 of the first word stands for label 5, outside the 4 labels given to the determinization
  // below. In the same way short_list has one entry while the preparation is asked for the range
  // from 0 to 2, so index 1 is the one that stops.
  const std::vector<FallbackExpansion> too_wide{{FallbackExpansion::Kind::Labels, {std::uint64_t{1} << 5}}};
  const std::pair<std::function<void()>, const char*> direct[] = {
      {[&] { prepare_terminal_states(terminal_automaton_from_dwa(one), short_list, 0, 2); },
       "prepare_terminal_states: branch list index out of range"},
      {[&] { prebuild_template_bundle(3, {}, {1, 0}, json().templates); },
       "prebuild_template_bundle: group id index out of range"},
      {[&] { determinize_parser_fallback(one, too_wide, 4, true); },
       "parser fallback determinization: expansion label out of range"},
  };
  for (const auto& [action, stop] : direct) EXPECT_EQ(internal_stop_text(action), stop);
  // Without the check the cyclic automaton is built and left unminimized.
  ScopedEnv minimize("QUARVEL_SKIP_PARSER_DWA_MINIMIZE", "0");
  EXPECT_FALSE(automata::dwa_is_acyclic(build(terminal_automaton_from_dwa(loop))));
}

std::vector<std::string> lines_tagged(const std::string& err, const std::string& tag) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The closing bracket and blank belong to the pattern, so "parser_dwa_compose" does not also
  // match "parser_dwa_compose_bundles". On a last line without a newline, end is npos: substr
  // takes the rest and the next find ends the loop.
  while ((at = err.find("[quarvel/profile][" + tag + "] ", at)) != std::string::npos) {
    const std::size_t end = err.find('\n', at);
    out.push_back(err.substr(at, end - at));
    at = end;
  }
  return out;
}

// Keeps the keys in printed order, each followed by a blank, and drops the values, since timings
// differ from run to run. Expected strings must therefore end in a blank, and a reordered key
// fails just like a missing one.
std::string keys_of(const std::string& line) {
  std::string keys;
  static const std::regex key(R"(([a-z_]+)=)");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), key); it != std::sregex_iterator(); ++it)
    keys += (*it)[1].str() + " ";
  return keys;
}

// The action must return normally and must not capture stderr itself: gtest allows one capture at
// a time, and GetCapturedStderr is what ends it.
std::string profiled(auto&& action) {
  ScopedEnv on("QUARVEL_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  action();
  return ::testing::internal::GetCapturedStderr();
}

TEST(ParserDwaBuild, DetailLineKeepsItsKeysAndReadsTheMinimizeSwitch) {
  const struct {
    const char* value;
    bool skipped;
  } rows[] = {{nullptr, true}, {" 0 ", false}, {"FALSE", false}, {"", false}, {"1", true}, {"true", true}};
  for (const auto& row : rows) {
    std::optional<ScopedEnv> env;
    if (row.value) env.emplace("QUARVEL_SKIP_PARSER_DWA_MINIMIZE", row.value);
    const auto lines = lines_tagged(profiled([&] { build(brackets(), true); }), "parser_dwa_detail");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(keys_of(lines[0]),
              "terminal_dwa_states terminal_dwa_transitions terminal_dwa_interned_ranges parser_nwa_states "
              "parser_nwa_start_states pre_minimize_states pre_minimize_transitions post_minimize_states "
              "post_minimize_transitions minimize_skipped state_prep_ms compose_state_ms parser_nwa_build_ms "
              "resolve_negative_ms support_determinize_ms guaranteed_read_rewrites guaranteed_read_ms "
              "possible_outgoing_ms default_opt_ms subtract_final_ms fallback_determinize_ms minimize_ms total_ms ");
    EXPECT_NE(lines[0].find(std::string(" minimize_skipped=") + (row.skipped ? "true" : "false")), std::string::npos)
        << (row.value ? row.value : "unset");
  }
}

TEST(ParserDwaBuild, NoProductiveStartGivesTheOneStateAutomatonAndTheShortLine) {
  // The only final weight sits behind a terminal without a template.
  Dwa d;
  d.states.resize(2);
  // A label at or above the terminal count is dropped when the moves are grouped, so state 1 and
  // its final weight cannot be reached from the start.
  d.states[0].transitions.insert({json().table.num_terminals + 3, {1, ds::full_weight()}});
  d.states[1].final_weight = ds::full_weight();
  Dwa got;
  const std::string err = profiled([&] { got = build(terminal_automaton_from_dwa(d)); });
  // One state without moves or a final weight allows no token on any stack.
  ASSERT_EQ(got.states.size(), 1u);
  EXPECT_TRUE(got.states[0].transitions.empty());
  EXPECT_FALSE(got.states[0].final_weight);
  const auto lines = lines_tagged(err, "parser_dwa_detail");
  ASSERT_EQ(lines.size(), 1u);
  // Cutting after the last "=" removes only the value of total_ms. All other values are compared
  // exactly, including the 0.000 of the stages and minimize_skipped=false, which differs from the
  // full line's default of true.
  EXPECT_EQ(lines[0].substr(0, lines[0].rfind('=') + 1),
            "[quarvel/profile][parser_dwa_detail] terminal_dwa_states=2 terminal_dwa_transitions=1 "
            "terminal_dwa_interned_ranges=2 parser_nwa_built=false pre_minimize_states=0 pre_minimize_transitions=0 "
            "post_minimize_states=0 post_minimize_transitions=0 minimize_skipped=false state_prep_ms=0.000 "
            "compose_state_ms=0.000 parser_nwa_build_ms=0.000 resolve_negative_ms=0.000 "
            "support_determinize_ms=0.000 possible_outgoing_ms=0.000 default_opt_ms=0.000 "
            "subtract_final_ms=0.000 fallback_determinize_ms=0.000 minimize_ms=0.000 total_ms=");
}

TEST(ParserDwaBuild, ProfileSwitchesTakeTheirOwnValueForms) {
  std::string err;
  {
    // The two switches read their values differently: the compose switch ignores "true" and takes
    // "1", while the determinize switch ignores "y" and takes " TRUE " with its blanks and
    // capitals. Each pair lives in its own block so that the first is gone before the second is
    // set.
    ScopedEnv detail("QUARVEL_PROFILE_PARSER_DWA_COMPOSE_DETAIL", "true");
    ScopedEnv determinize("QUARVEL_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL", "y");
    err = profiled([&] { build(brackets()); });
  }
  EXPECT_TRUE(lines_tagged(err, "parser_dwa_compose").empty());
  EXPECT_TRUE(lines_tagged(err, "parser_dwa_determinize_detail").empty());
  {
    ScopedEnv detail("QUARVEL_PROFILE_PARSER_DWA_COMPOSE_DETAIL", "1");
    ScopedEnv determinize("QUARVEL_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL", " TRUE ");
    err = profiled([&] { build(brackets()); });
  }
  const auto compose = lines_tagged(err, "parser_dwa_compose");
  ASSERT_EQ(compose.size(), 1u);
  EXPECT_EQ(keys_of(compose[0]),
            "total_states productive_states total_branches productive_branches unique_bundles accepting_bundles "
            "state_init_ms branch_walk_ms memo_hit_clone_ms fragment_build_ms epsilon_link_ms memo_hits memo_misses "
            "bundle_cache_builds epsilon_edges_added fragment_start_states_total ");
  EXPECT_EQ(lines_tagged(err, "parser_dwa_compose_bundles").size(), 1u);
  // Both "[" tokens leave the start through one group of one terminal: no
  // bundle is built.
  EXPECT_TRUE(lines_tagged(err, "parser_bundle").empty());
  const auto detail = lines_tagged(err, "parser_dwa_determinize_detail");
  // The lines come in the order in which the build runs the two determinizations, support before
  // fallback, so the index tells them apart.
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_NE(detail[0].find("name=support "), std::string::npos);
  EXPECT_NE(detail[1].find("name=fallback "), std::string::npos);
  EXPECT_EQ(lines_tagged(err, "parser_dwa_determinize_fine").size(), 2u);
  EXPECT_EQ(lines_tagged(err, "parser_final_group_intern").size(), 1u);
}

TEST(ParserDwaBuild, FallbackCheckPrintsItsLineWhenItPasses) {
  // As in StopsKeepTheirTexts, "0" turns the check on. The words of brackets() are finite and give
  // an acyclic parser DWA, which the equivalence test needs.
  ScopedEnv check("QUARVEL_VALIDATE_FALLBACK_SINGLETON_NORMALIZATION", "0");
  const auto lines = lines_tagged(profiled([&] { build(brackets()); }), "fallback_singleton_normalization");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(keys_of(lines[0]),
            "normalized_states normalized_transitions reference_states reference_transitions normalized_ms "
            "reference_ms equivalence_ms result ");
  EXPECT_TRUE(lines[0].ends_with(" result=equivalent"));
}

TEST(ParserDwaBuild, BundlesOfSeveralTerminalsArePrintedOncePerGroup) {
  // "[" and "]" both lead from the start to one target: one group, one bundle.
  Dwa d;
  d.states.resize(2);
  // The two weights differ on purpose: the bundle then has two terminals in two weight groups,
  // which the line below must report.
  d.states[0].transitions.insert({json().open, {1, w_of(0)}});
  d.states[0].transitions.insert({json().close, {1, w_of(1)}});
  d.states[1].final_weight = ds::full_weight();
  ScopedEnv detail("QUARVEL_PROFILE_PARSER_DWA_COMPOSE_DETAIL", "1");
  const std::string err = profiled([&] { build(terminal_automaton_from_dwa(d)); });
  const auto bundles = lines_tagged(err, "parser_bundle");
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_NE(bundles[0].find("bundle_id=0 terminals=2 weight_groups=2 "), std::string::npos);
  // This concerns the bundle's own minimization, for which QUARVEL_MINIMIZE_TEMPLATE_BUNDLES is
  // left unset here.
  EXPECT_NE(bundles[0].find(" minimize_skipped=true "), std::string::npos);
}

}  // namespace
}  // namespace quarvel::compiler::stages::parser_dwa
