// The routes of the terminal family merge and of the parser DWA merges on
// small hand-made automata: which route a list takes, its profile line, its
// switches, and the reading of DEFAULT_LABEL across families.
#include <gtest/gtest.h>

#include "compiler/stages/id_map_and_terminal_dwa/merge/merge_test_weights.hpp"

#include <map>
#include <string>

#include "compiler/stages/id_map_and_terminal_dwa/merge/parser_merge.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/merge/terminal_merge.hpp"
#include "compiler/stages/parser_dwa/parser_dwa_oracle.hpp"
#include "ds/weight_union.hpp"
#include "platform/errors.hpp"
#include "support/scoped_env.hpp"
#include "support/internal_stop_text.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

using automata::DEFAULT_LABEL;
using automata::Dwa;
using test_support::ScopedEnv;

using test_support::internal_stop_text;

// One lexer state; the family maps vocabulary tokens `tokens` to internal
// tokens 0, 1, ... in order.
IdMap id_map_of(std::vector<std::uint32_t> tokens, std::uint32_t vocab = 8) {
  // Vocabulary tokens that are not listed stay UNMAPPED. Each listed token must lie below `vocab`,
  // because the index below is unchecked. Example: {2, 1} gives vocabulary token 2 the internal
  // token 0 and token 1 the internal token 1.
  IdMap m;
  m.states = class_map_from_classes({0}, 1);
  std::vector<std::uint32_t> classes(vocab, UNMAPPED);
  for (std::uint32_t i = 0; i < tokens.size(); ++i) classes[tokens[i]] = i;
  m.tokens = class_map_from_classes(classes, static_cast<std::uint32_t>(tokens.size()));
  return m;
}

using testing::tsid0_weight;

// start --label--> accept for each (label, weight); accept final FULL.
Dwa one_label_dwa(std::vector<std::pair<std::uint32_t, ds::Weight>> moves) {
  // The moves all share the accepting state 1. This one-step shape is what the merges below call
  // immediate.
  Dwa d;
  d.states.resize(2);
  d.start_state = 0;
  d.states[1].final_weight = ds::full_weight();
  for (auto& [label, w] : moves) d.states[0].transitions.insert({label, {1, w}});
  return d;
}

// start --first--> middle --second--> accept, all FULL but the last move.
Dwa two_label_dwa(std::uint32_t first, std::uint32_t second, const ds::Weight& w) {
  // The first label is the one read first. For a parser DWA that is the top of the stack, so
  // two_label_dwa(5, 6, w) accepts the stack {6, 5} in the bottom-first notation used by
  // record_tokens.
  Dwa d;
  d.states.resize(3);
  d.start_state = 0;
  d.states[0].transitions.insert({first, {1, ds::full_weight()}});
  d.states[1].transitions.insert({second, {2, w}});
  d.states[2].final_weight = ds::full_weight();
  return d;
}

// The vocabulary tokens a merged record allows on a stack (bottom first).
std::set<std::uint32_t> record_tokens(const MergedParserDwa& r, const std::vector<std::uint32_t>& stack) {
  // A merged record can keep part of its answer outside the DWA, in parser_top_accept. The allowed
  // weight is therefore the union of what the DWA accepts on the whole stack and what the table
  // holds for the top value. With a non-empty table the stack must not be empty, since its last
  // element is read.
  ds::Weight w = parser_dwa::testing::dwa_allowed_weight(r.parser_dwa, stack);
  if (!r.parser_top_accept.empty()) {
    auto it = r.parser_top_accept.find(stack.back());
    // The default entry is a fallback and not an addition: it is read when the top value has no
    // entry of its own.
    if (it == r.parser_top_accept.end()) it = r.parser_top_accept.find(DEFAULT_LABEL);
    if (it != r.parser_top_accept.end()) w = ds::union_two_weights(w, it->second);
  }
  std::set<std::uint32_t> out;
  // Answers are turned back into vocabulary tokens, so expectations do not depend on how a merge
  // numbers its internal tokens. A full weight admits each mapped token without a lookup.
  // Otherwise the token set is read at the TSID of lexer state 0, the one state these maps have.
  for (std::uint32_t v = 0; v < r.id_map.tokens.original_to_internal.size(); ++v) {
    const std::uint32_t t = r.id_map.tokens.class_of(v);
    if (t != UNMAPPED && (ds::weight_is_full(w) || ds::weight_token_set_at(w, r.id_map.states.class_of(0))->contains(t)))
      out.insert(v);
  }
  return out;
}

// Cuts the first parser merge line out of the captured text, without its newline. If no newline
// follows, substr stops at the end of the text.
std::string merge_line(const std::string& captured) {
  const std::size_t at = captured.find("[parser_dwa_merge]");
  return at == std::string::npos ? "" : captured.substr(at, captured.find('\n', at) - at);
}

// A family that reads DEFAULT_LABEL where another lists the value itself:
// on that value both must still be read, in every mode that unions DWAs.
TEST(ParserMerge, DefaultLabelServesValuesAnotherFamilyLists) {
  const ScopedEnv profile("QUARVEL_PROFILE_COMPILE_SUMMARY", "");
  struct Row {
    const char* mode;
    bool shared;  // a token in two families: the direct union declines
  };
  // The list decides the route: two token-disjoint families go to the exact raw union, three to
  // the direct disjoint union, and three with a shared token to neither of those lines.
  for (const Row row : {Row{"exact_raw_union", false}, Row{"direct_disjoint", false}, Row{"", true}}) {
    std::vector<MappedDwa> inputs;
    // Family 0 (token 0): top 5 then 6. Family 1 (token 1): any top, then 6.
    inputs.push_back({two_label_dwa(5, 6, tsid0_weight({0})), id_map_of({0})});
    // This family reaches its middle state on any top value. A union state that also lists 5 or 7
    // would hide the default move on those values unless the default's weight is carried into the
    // listed moves too.
    inputs.push_back({two_label_dwa(DEFAULT_LABEL, 6, tsid0_weight({0})), id_map_of({1})});
    // Family 2 joins in the rows that need three inputs. In the shared row it maps vocabulary
    // token 2 to its internal token 0 and token 1 to internal token 1, while its weight names
    // internal token 0 alone. The expected answers are thus the same in both three-input rows.
    const bool three = std::string(row.mode) != "exact_raw_union";
    // Family 2 (token 2, and token 1 when shared): top 7 then 6.
    if (three) inputs.push_back({two_label_dwa(7, 6, tsid0_weight({0})), id_map_of(row.shared ? std::vector<std::uint32_t>{2, 1} : std::vector<std::uint32_t>{2})});
    ::testing::internal::CaptureStderr();
    // The list is moved into the merge. The 1 is the number of lexer states and the 7 is the
    // highest vocabulary id of the eight that id_map_of covers.
    const MergedParserDwa r = merge_mapped_parser_dwas_with_top_accept(std::move(inputs), 1, 7);
    const std::string line = merge_line(::testing::internal::GetCapturedStderr());
    // Each family needs two labels to accept, so none has the immediate shape that could become a
    // top-accept table.
    EXPECT_TRUE(r.parser_top_accept.empty());
    if (*row.mode) {
      EXPECT_NE(line.find(std::string("mode=") + row.mode), std::string::npos) << line;
    } else {
      EXPECT_EQ(line, "");
    }
    // Top 5 is listed by family 0 and matched by family 1's default, then both read 6. If the
    // exact move hid the default, token 1 would be missing here.
    EXPECT_EQ(record_tokens(r, {6, 5}), (std::set<std::uint32_t>{0, 1})) << row.mode;
    // No family lists 3, so the default move alone answers.
    EXPECT_EQ(record_tokens(r, {6, 3}), (std::set<std::uint32_t>{1})) << row.mode;
    if (three) {
      // Token 2 comes from family 2's own move on 7 and token 1 from family 1's default. In the
      // shared row, too, token 1 comes from family 1, because family 2's weight leaves it out.
      EXPECT_EQ(record_tokens(r, {6, 7}), (std::set<std::uint32_t>{1, 2})) << row.mode;
    }
    // The first 5 is accepted by both families, but neither can read a second 5 where 6 is due.
    EXPECT_EQ(record_tokens(r, {5, 5}), (std::set<std::uint32_t>{})) << row.mode;
  }
}

// An immediate family accepts after reading just the top of the stack, so it can be stored as a
// table from top value to weight instead of being united with the other DWA. The three blocks
// cover which family becomes the table and when none does.
TEST(ParserMerge, OverlayTakesTheImmediateFamilyAsTheTopAcceptTable) {
  const ScopedEnv profile("QUARVEL_PROFILE_COMPILE_SUMMARY", "");
  // Second immediate, first not: the second becomes the table.
  {
    std::vector<MappedDwa> inputs;
    inputs.push_back({two_label_dwa(5, 6, tsid0_weight({0})), id_map_of({0})});
    // Internal token 0 is vocabulary token 1 and is allowed under top 3. Internal token 1 is
    // vocabulary token 2 and is allowed under the default.
    inputs.push_back({one_label_dwa({{3, tsid0_weight({0})}, {DEFAULT_LABEL, tsid0_weight({1})}}), id_map_of({1, 2})});
    ::testing::internal::CaptureStderr();
    const MergedParserDwa r = merge_mapped_parser_dwas_with_top_accept(std::move(inputs), 1, 7);
    const std::string line = merge_line(::testing::internal::GetCapturedStderr());
    // Searching backwards from position 0 makes this a prefix check, which leaves out the time
    // that varies. The 3 states and 2 transitions are those of the first family alone, and the 2
    // overlay labels are the table's entries 3 and DEFAULT_LABEL.
    EXPECT_EQ(line.rfind("[parser_dwa_merge] inputs=2 mode=top_accept_overlay overlay_labels=2 states=3 transitions=2 total_ms=", 0),
              0u)
        << line;
    EXPECT_EQ(r.parser_top_accept.size(), 2u);
    EXPECT_TRUE(r.parser_top_accept.count(DEFAULT_LABEL));
    EXPECT_EQ(r.parser_dwa.states.size(), 3u);
    // The DWA yields token 0. The table has no entry for 5, so its default adds token 2.
    EXPECT_EQ(record_tokens(r, {6, 5}), (std::set<std::uint32_t>{0, 2}));
    // The entry for 3 shadows the default, so token 2 stays out, and the DWA has no move on 3.
    EXPECT_EQ(record_tokens(r, {6, 3}), (std::set<std::uint32_t>{1}));
  }
  // Both immediate: the first is the table, the second stays a DWA.
  {
    std::vector<MappedDwa> inputs;
    inputs.push_back({one_label_dwa({{4, tsid0_weight({0})}}), id_map_of({0})});
    inputs.push_back({one_label_dwa({{5, tsid0_weight({0})}}), id_map_of({1})});
    const MergedParserDwa r = merge_mapped_parser_dwas_with_top_accept(std::move(inputs), 1, 7);
    // ASSERT stops here on an empty table, before begin() is dereferenced on the next line.
    ASSERT_EQ(r.parser_top_accept.size(), 1u);
    EXPECT_EQ(r.parser_top_accept.begin()->first, 4u);
    EXPECT_EQ(record_tokens(r, {4}), (std::set<std::uint32_t>{0}));
    // Token 1 has to come from the remaining DWA, since the table holds neither 5 nor a default.
    EXPECT_EQ(record_tokens(r, {5}), (std::set<std::uint32_t>{1}));
  }
  // A start weight that misses the accepting weight: no immediate shape.
  {
    Dwa d = one_label_dwa({{4, tsid0_weight({0})}});
    // The move allows internal token 0 and the accepting state only token 1. The two sets do not
    // meet, so the path accepts nothing, although it has the two-state form of an immediate
    // family.
    d.states[1].final_weight = tsid0_weight({1});
    std::vector<MappedDwa> inputs;
    inputs.push_back({d, id_map_of({0, 1})});
    inputs.push_back({d, id_map_of({2, 3})});
    ::testing::internal::CaptureStderr();
    const MergedParserDwa r = merge_mapped_parser_dwas_with_top_accept(std::move(inputs), 1, 7);
    EXPECT_NE(merge_line(::testing::internal::GetCapturedStderr()).find("mode=exact_raw_union"), std::string::npos);
    EXPECT_TRUE(r.parser_top_accept.empty());
  }
}

// The parser and terminal entry points stop on an empty list under their own names. A single input
// needs no merge: its states and id map come back unchanged, and no profile line is written
// although the profile switch is set.
TEST(ParserMerge, EmptyListsStopAndOneInputPassesThrough) {
  EXPECT_EQ(internal_stop_text([] { merge_mapped_parser_dwas_with_top_accept({}, 1, 7); }),
            "merge_mapped_parser_dwas_with_top_accept called with empty inputs");
  EXPECT_EQ(internal_stop_text([] { merge_mapped_parser_dwas({}, 1, 7); }),
            "merge_mapped_parser_dwas called with empty inputs");
  EXPECT_EQ(internal_stop_text([] { merge_mapped_dwas({}, 1, 7); }), "merge_mapped_dwas called with empty inputs");
  EXPECT_EQ(internal_stop_text([] { merge_local_id_maps_and_terminal_dwas({}, 1, 7); }),
            "merge_local_id_maps_and_terminal_dwas called with empty inputs");
  const ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "");
  std::vector<MappedDwa> one;
  one.push_back({two_label_dwa(5, 6, tsid0_weight({0})), id_map_of({3})});
  ::testing::internal::CaptureStderr();
  const MergedParserDwa r = merge_mapped_parser_dwas_with_top_accept(std::move(one), 1, 7);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.parser_dwa.states.size(), 3u);
  EXPECT_EQ(r.id_map, id_map_of({3}));
}

// Terminal family artifacts over one lexer state.
MappedArtifact artifact(Dwa d, std::vector<std::uint32_t> tokens) {
  MappedArtifact a;
  a.id_map = id_map_of(std::move(tokens));
  a.automaton = terminal_automaton_from_dwa(std::move(d));
  return a;
}

// Runs one merge between the start and the end of a stderr capture, so the returned text holds
// what that merge wrote. The inputs are consumed, and the merged artifact is dropped unless `out`
// is given.
std::string captured_merge(std::vector<MappedArtifact> inputs, MappedArtifact* out = nullptr) {
  ::testing::internal::CaptureStderr();
  MappedArtifact m = merge_id_maps_and_terminal_dwas(std::move(inputs), 1, 7);
  if (out) *out = std::move(m);
  return ::testing::internal::GetCapturedStderr();
}

// When each input goes from start to accept in one step, the merge can join the moves label by
// label with no determinization. The first half checks that result, and the later two lists show
// what sends a merge to the general path.
TEST(TerminalMerge, ImmediatePathJoinsLabelByLabel) {
  const ScopedEnv profile("QUARVEL_PROFILE_COMPILE_SUMMARY", "");
  std::vector<MappedArtifact> in;
  in.push_back(artifact(one_label_dwa({{1, tsid0_weight({0})}, {2, tsid0_weight({0})}}), {0}));
  in.push_back(artifact(one_label_dwa({{2, tsid0_weight({0})}, {3, tsid0_weight({0})}}), {1}));
  MappedArtifact m;
  const std::string lines = captured_merge(std::move(in), &m);
  EXPECT_NE(lines.find("[immediate_terminal_dwa_merge] inputs=2 id_map_ms="), std::string::npos) << lines;
  // Labels {1, 2} and {2, 3} share label 2, so three moves remain between the one start and the
  // one accepting state.
  EXPECT_NE(lines.find(" states=2 transitions=3 tsids=1 tokens=2 total_ms="), std::string::npos) << lines;
  ASSERT_EQ(m.automaton.dwa.states.size(), 2u);
  EXPECT_TRUE(ds::weight_is_full(*m.automaton.dwa.states[1].final_weight));
  // Label 2 occurs in both inputs, so its weight must hold the tokens of both. The tokens are
  // looked up through the merged map because the test does not fix their numbering.
  const ds::Weight& both = m.automaton.dwa.states[0].transitions.at(2).weight;
  EXPECT_TRUE(ds::weight_token_set_at(both, 0)->contains(m.id_map.tokens.class_of(0)));
  EXPECT_TRUE(ds::weight_token_set_at(both, 0)->contains(m.id_map.tokens.class_of(1)));
  // This route does no compaction, so its timer stays at zero while the total still runs.
  EXPECT_EQ(m.timings.compact_ms, 0.0);
  EXPECT_GT(m.timings.total_ms, 0.0);

  // A label with the top bit set never takes the immediate path.
  std::vector<MappedArtifact> high;
  high.push_back(artifact(one_label_dwa({{0x80000001u, tsid0_weight({0})}}), {0}));
  high.push_back(artifact(one_label_dwa({{2, tsid0_weight({0})}}), {1}));
  // One such label in one input is enough to send the whole list to the general merge.
  EXPECT_NE(captured_merge(std::move(high)).find("[terminal_dwa_global_merge]"), std::string::npos);

  // An input whose accepting weight names only a token the unified map
  // drops loses its shape in the rewrite: the general path runs instead.
  Dwa lost = one_label_dwa({{1, tsid0_weight({0, 1})}});
  // Before the rewrite the shape holds: the move allows {0, 1}, the accepting state {1}, and they
  // meet in token 1. The loss comes from the id map built next.
  lost.states[1].final_weight = tsid0_weight({1});
  std::vector<MappedArtifact> lose;
  IdMap holey = id_map_of({0});
  // Adds internal token 1 with no vocabulary member. The unified map has nothing to send it to, so
  // the accepting weight {1} becomes empty.
  holey.tokens.internal_to_originals.push_back({});
  holey.tokens.representatives.push_back(UNMAPPED);
  MappedArtifact a;
  a.id_map = holey;
  a.automaton = terminal_automaton_from_dwa(lost);
  lose.push_back(std::move(a));
  lose.push_back(artifact(one_label_dwa({{2, tsid0_weight({0})}}), {1}));
  const std::string fallback = captured_merge(std::move(lose));
  // The attempt must leave no immediate profile line behind, since the general path then reports
  // the merge.
  EXPECT_EQ(fallback.find("[immediate_terminal_dwa_merge]"), std::string::npos) << fallback;
  EXPECT_NE(fallback.find("[terminal_dwa_global_merge]"), std::string::npos) << fallback;
}

// The defaults depend on the route. After the direct union of token-disjoint inputs, minimizing
// and compacting are off unless asked for. After the general merge of inputs that share a token,
// both are on unless switched off.
TEST(TerminalMerge, SwitchesAndTheirDefaultsByRoute) {
  const ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "");
  const auto lists = [](bool shared) {
    std::vector<MappedArtifact> in;
    in.push_back(artifact(two_label_dwa(1, 2, tsid0_weight({0})), {0}));
    // Both inputs start with label 1 and part at the second label. Giving both vocabulary token 0
    // rules out the direct union, while tokens 0 and 1 allow it.
    in.push_back(artifact(two_label_dwa(1, 3, tsid0_weight({0})), shared ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{1}));
    return in;
  };
  struct Row {
    bool shared;
    std::optional<std::string> minimize, compact;
    const char* expect;
  };
  // Spaces and letter case do not matter, so \" FALSE \" switches off. The words \"no\" and
  // \"off\" are not read as false and switch on. The last row shows that a set value beats the
  // route's default.
  const Row rows[] = {
      {false, std::nullopt, std::nullopt, "minimize_enabled=false compact_enabled=false"},
      {true, std::nullopt, std::nullopt, "minimize_enabled=true compact_enabled=true"},
      {true, "0", " FALSE ", "minimize_enabled=false compact_enabled=false"},
      {true, "", "no", "minimize_enabled=false compact_enabled=true"},
      {false, "off", "1", "minimize_enabled=true compact_enabled=true"},
  };
  for (const Row& row : rows) {
    // Both variables live for one pass of the loop, so no row sees the values of the row before.
    const ScopedEnv m("QUARVEL_MINIMIZE_MERGED_TERMINAL_DWA", row.minimize);
    const ScopedEnv c("QUARVEL_COMPACT_MERGED_TERMINAL_DWA", row.compact);
    const std::string lines = captured_merge(lists(row.shared));
    EXPECT_NE(lines.find(std::string("[merged_terminal_dwa] ") + row.expect), std::string::npos) << lines;
    // The direct union never built an NWA.
    EXPECT_EQ(lines.find("nwa_states_before_determinize=0 ") != std::string::npos, !row.shared) << lines;
  }
  // The assertion runs on presence, also "0", and only after the direct union.
  const ScopedEnv assert_switch("QUARVEL_ASSERT_DIRECT_GLOBAL_TERMINAL_DWA_MERGE_EQUIVALENCE", "0");
  EXPECT_NE(captured_merge(lists(false)).find("[direct_global_terminal_dwa_equivalence] result=equivalent"),
            std::string::npos);
  // Inputs that share token 0 take the general route, which does not run this assertion even with
  // the variable set.
  EXPECT_EQ(captured_merge(lists(true)).find("direct_global_terminal_dwa_equivalence"), std::string::npos);
}

TEST(TerminalMerge, OneInputAndNoInput) {
  EXPECT_EQ(internal_stop_text([] { merge_id_maps_and_terminal_dwas({}, 1, 7); }),
            "merge_id_maps_and_terminal_dwas called with empty inputs");
  const ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "");
  std::vector<MappedArtifact> one;
  one.push_back(artifact(two_label_dwa(1, 2, tsid0_weight({0})), {4}));
  // A non-zero time is planted so that the check for 0.0 below proves a reset and not just an
  // untouched default.
  one[0].timings.total_ms = 5;
  MappedArtifact m;
  EXPECT_EQ(captured_merge(std::move(one), &m), "");
  EXPECT_EQ(m.timings.total_ms, 0.0);
  EXPECT_EQ(m.id_map, id_map_of({4}));
  EXPECT_EQ(m.automaton.dwa.states.size(), 3u);
  // The join merges two lists independently. An empty list gives no artifact instead of the
  // internal stop seen above, and the list with one input comes back as a DWA.
  auto [none, family] = family_merge_join({}, [] {
    std::vector<MappedArtifact> l2p;
    l2p.push_back(artifact(two_label_dwa(1, 2, tsid0_weight({0})), {4}));
    return l2p;
  }(), 1, 7);
  EXPECT_FALSE(none);
  ASSERT_TRUE(family);
  EXPECT_TRUE(family->automaton.is_dwa());
}

TEST(TerminalMerge, FlagWithDefault) {
  struct Row {
    std::optional<std::string> value;
    bool default_value, expected;
  };
  // In each row with a value, the default is the opposite of the expected answer, so a reader that
  // ignored the value would fail. The two unset rows return the default itself.
  const Row rows[] = {{std::nullopt, true, true}, {std::nullopt, false, false}, {"", true, false},
                      {" 0 ", true, false},       {"False", true, false},       {"no", false, true},
                      {"off", false, true},       {"1", false, true}};
  for (const Row& row : rows) {
    const ScopedEnv env("QUARVEL_TEST_MERGE_FLAG", row.value);
    EXPECT_EQ(env_flag_with_default("QUARVEL_TEST_MERGE_FLAG", row.default_value), row.expected)
        << (row.value ? *row.value : "unset");
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {
namespace {

// A union too large to determinize is refused as the input's fault, with
// the limit named; any other failure there stays an internal stop.
TEST(MergeRoutes, DeterminizationLimitsOfAUnionStayRefusals) {
  // The exception is caught by hand because the exact text is under test, and not just its type.
  try {
    // The determinization is passed in as a callable, so a limit error can be raised here without
    // building a union of that size.
    determinize_merged_union([]() -> Dwa {
      throw ConstraintError::compilation(
          "weighted determinization is too large to compile (more than 1048576 automaton states)");
    });
    FAIL() << "no refusal";
  } catch (const ConstraintError& e) {
    // The error keeps its kind and its message. The merge only puts the name of the failing step
    // in front.
    EXPECT_EQ(e.display(),
              "Compilation error: merge terminal NWA determinization failed: weighted determinization is too large "
              "to compile (more than 1048576 automaton states)");
  }
  // An invariant error from the same step must not reach the user as a refusal. It is turned into
  // an internal stop that quotes the original error kind and text.
  EXPECT_EQ(internal_stop_text([] {
              determinize_merged_union(
                  []() -> Dwa { throw ConstraintError::internal_invariant("cycle in the union"); });
            }),
            "merge terminal NWA determinization failed: InternalInvariant(\"cycle in the union\")");
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
