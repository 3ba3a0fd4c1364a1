// The profiled commit against the reference road: every text of the commit
// corpora (whole, split at every point, byte by byte) committed by the
// reference road and by the profiled commit, with and without fast paths and
// a trace sink, on the table and the validated template advance, must give
// the same outcome and stacks after every commit. On the way, every profile
// must keep the rules that say which path served the commit, a commit on one
// live tokenizer state must start on the path the plain commit starts on
// (the single-state fast path, the token walk, or neither), and every trace
// record must describe an advance of the committed bytes. Then the token
// entries' counter, history and refusal rules as a table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/commit/commit_road.hpp"
#include "runtime/commit/profiled_commit.hpp"
#include "runtime/commit/scan.hpp"
#include "runtime/commit/single_state_paths.hpp"
#include "runtime/commit/stack_introspection.hpp"
#include "runtime/queries.hpp"
#include "runtime/state.hpp"
#include "commit_test_support.hpp"

namespace quarvel::runtime::commit {
namespace {

using namespace testing;
namespace P = profile_field;

struct ProfiledRoad {
  const char* name;
  bool fast_paths;
  bool sink;
  AdvanceRoute route;
};

const std::vector<ProfiledRoad>& profiled_roads() {
  static const std::vector<ProfiledRoad> roads = {
      {"profiled, fast paths, no sink", true, false, AdvanceRoute{false, false}},
      {"profiled, fast paths, sink, templates", true, true, AdvanceRoute{true, true}},
      {"profiled, general only, sink", false, true, AdvanceRoute{false, false}},
      {"profiled, general only, no sink, templates", false, false, AdvanceRoute{true, true}},
  };
  return roads;
}

// The profile rules that hold for every commit of `bytes`; `fast_handled`
// is set when the single-state fast path served it.
void expect_profile_rules(const CommitProfile& p, const ProfiledRoad& road, std::string_view bytes,
                          std::size_t records, bool& fast_handled, const std::string& label) {
  fast_handled = !bytes.empty() && p[P::n_queue_entries] == 0;
  EXPECT_LE(p[P::queue_bookkeeping_ns], p[P::queue_ns]) << label;
  if (!road.sink) EXPECT_EQ(p[P::adv_summary_ns], 0u) << label;
  if (road.sink && !road.fast_paths) EXPECT_EQ(records, p[P::n_advances]) << label;
  if (bytes.empty()) {
    for (std::size_t f = 0; f < COMMIT_PROFILE_FIELDS; ++f)
      if (f != P::total_ns && f != P::n_tokenizer_states) EXPECT_EQ(p[f], 0u) << label << " " << COMMIT_PROFILE_KEYS[f];
    return;
  }
  if (!road.fast_paths) {
    EXPECT_GE(p[P::n_queue_entries], 1u) << label;
    for (std::size_t f = P::fast_path_total_ns; f <= P::failed_fast_path_probe_ns; ++f)
      EXPECT_EQ(p[f], 0u) << label << " " << COMMIT_PROFILE_KEYS[f];
    EXPECT_EQ(p[P::initial_exec_ns], 0u) << label;
  }
  if (fast_handled) {
    EXPECT_TRUE(road.fast_paths) << label;
    EXPECT_EQ(p[P::scan_ns], 0u) << label;
    EXPECT_EQ(p[P::queue_ns], 0u) << label;
    if (p[P::linear_fast_path_steps] == 0) {
      EXPECT_EQ(p[P::initial_exec_ns], p[P::exec_ns]) << label;
      EXPECT_EQ(p[P::exec_ns], p[P::fast_path_tokenizer_exec_ns]) << label;
      EXPECT_EQ(p[P::n_advances], 1u) << label;
    } else {
      // The walk scans on its own: its scans are its match selection.
      EXPECT_LE(p[P::n_advances], p[P::linear_fast_path_steps]) << label;
      EXPECT_GT(p[P::linear_fast_path_match_scan_ns], 0u) << label;
      EXPECT_GT(p[P::linear_fast_path_total_ns], 0u) << label;
      EXPECT_EQ(p[P::exec_ns], p[P::fast_path_tokenizer_exec_ns]) << label;
    }
  }
  if (p[P::linear_fast_path_steps] > 0) EXPECT_GT(p[P::failed_fast_path_probe_ns], 0u) << label;
}

void expect_records_describe_bytes(const AdvanceTraceSink& sink, std::string_view bytes, const std::string& label) {
  for (const AdvanceTraceRecord& r : sink) {
    EXPECT_LE(r.match_start, r.match_end) << label;
    EXPECT_EQ(r.token_bound, bytes.size()) << label;
    EXPECT_EQ(r.match_bytes, bytes.substr(r.match_start, r.match_end - r.match_start)) << label;
    EXPECT_FALSE(r.gss_stacks_before.empty()) << label;
  }
}

// The path the plain commit takes first for one live tokenizer state: the
// single-state fast path, else the token walk (which may decline). The
// profiled commit must take the same one.
enum class FirstPath { Fast, Walk, Neither };
FirstPath plain_first_path(const Constraint& record, const ParserStacks& stacks, std::string_view bytes,
                           const AdvanceRoute& route) {
  ParserStacks copy = stacks;
  const std::uint32_t s = copy.begin()->first;
  const LeveledGss gss = copy.begin()->second;
  ScanResult scan;
  fast_path_scan_matches(record, bytes, s, scan);
  if (fast_path_commit_matches(record, copy, bytes.size(), s, scan, route) != PathResult::Declined)
    return FirstPath::Fast;
  ds::gss::VirtualStack walk_scratch;
  return commit_token_walk(record, gss, s, bytes, scan, route, walk_scratch).kind == WalkOutcome::Kind::NotApplicable
             ? FirstPath::Neither
             : FirstPath::Walk;
}

void expect_first_path(const CommitProfile& p, FirstPath plain, const std::string& label) {
  // A walk that consumed a prefix may leave the rest to the fast path.
  const bool walk = p[P::linear_fast_path_total_ns] > 0;
  const bool fast = p[P::fast_path_total_ns] > 0 && !walk;
  EXPECT_EQ(fast, plain == FirstPath::Fast) << label;
  EXPECT_EQ(walk, plain == FirstPath::Walk) << label;
}

struct Tally {
  std::size_t fast_handled = 0;
  std::size_t linear_route = 0;
  std::size_t commits = 0;
};

// False (with a failure reported) at the first disagreement.
bool same_as_reference(const Constraint& record, const std::vector<std::string>& parts, const std::string& label,
                       Tally& tally) {
  auto reference = new_dynamic_runtime_state(record);
  std::vector<ParserStacks> stacks(profiled_roads().size(), reference->stacks);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    bool expected = commit_ok(commit_bytes_core_on(record, reference->stacks, parts[p], *reference, reference_commit_road()));
    if (!expected) reference->stacks.clear();
    for (std::size_t i = 0; i < stacks.size(); ++i) {
      const ProfiledRoad& road = profiled_roads()[i];
      AdvanceTraceSink sink;
      CommitProfile profile;
      const bool single = stacks[i].size() == 1 && !parts[p].empty() && road.fast_paths;
      const FirstPath plain = single ? plain_first_path(record, stacks[i], parts[p], road.route) : FirstPath::Neither;
      const bool ok = commit_ok(
          commit_bytes_core_profiled(record, stacks[i], parts[p], road.sink ? &sink : nullptr, road.fast_paths, profile, road.route));
      const std::string where = label + ": " + road.name + " part " + std::to_string(p) + " '" + parts[p] + "'";
      if (ok != expected || !stacks_maps_equal(stacks[i], reference->stacks)) {
        ADD_FAILURE() << where << ": ok " << ok << " vs " << expected;
        return false;
      }
      if (!ok) continue;
      bool fast = false;
      if (single) expect_first_path(profile, plain, where);
      expect_profile_rules(profile, road, parts[p], sink.size(), fast, where);
      expect_records_describe_bytes(sink, parts[p], where);
      tally.fast_handled += fast && profile[P::linear_fast_path_steps] == 0;
      tally.linear_route += profile[P::linear_fast_path_steps] > 0;
      tally.commits += 1;
    }
    if (!expected) return true;
  }
  return true;
}

std::vector<std::vector<std::string>> splits_of_text(const std::string& text) {
  std::vector<std::vector<std::string>> out{{text}};
  for (std::size_t k = 1; k < text.size(); ++k) out.push_back({text.substr(0, k), text.substr(k)});
  std::vector<std::string> bytewise;
  for (char ch : text) bytewise.push_back(std::string(1, ch));
  if (text.size() > 2) out.push_back(std::move(bytewise));
  out.push_back({"", text});
  return out;
}

TEST(ProfiledCommitTest, EveryShortTextGivesTheReferenceStacks) {
  std::vector<Case> cases = corpus();
  for (Case& c : path_corpus()) cases.push_back(std::move(c));
  Tally tally;
  for (const Case& c : cases) {
    const std::string alphabet = alphabet_of(c);
    const std::size_t max_len = alphabet.size() > 6 ? 3 : alphabet.size() > 4 ? 4 : 5;
    std::vector<std::string> texts;
    all_texts(alphabet, max_len, texts);
    for (std::uint8_t mode : {0, 2}) {
      auto f = build(c, mode);
      add_shift_templates(f->record);
      const std::string label = std::string(c.name) + " mode " + std::to_string(mode);
      for (const std::string& text : texts)
        for (const auto& parts : splits_of_text(text))
          if (!same_as_reference(f->record, parts, label + " '" + text + "'", tally)) return;
    }
  }
  // The fast paths must really serve commits, not only be allowed to.
  EXPECT_GT(tally.fast_handled, tally.commits / 20);
  EXPECT_GT(tally.linear_route, tally.commits / 50);
}

// Longer texts, where the linear route meets open lexemes after its first
// token and lexemes that end at the last byte but may go on.
TEST(ProfiledCommitTest, LongerTextsGiveTheReferenceStacks) {
  const std::vector<std::string> texts = {"[1 1]", "[1 11", "[ 11 , 1 ]", "{\"x\":[1,11,[]],\"\":{}}", "[1,1,1,1,1]  ",
                                          "{  \"x\" :  111 ,\"\":[\"\",{}]}"};
  Tally tally;
  for (std::uint8_t mode : {0, 2}) {
    auto f = build(path_corpus()[0], mode);
    add_shift_templates(f->record);
    for (const std::string& text : texts)
      for (const auto& parts : splits_of_text(text))
        if (!same_as_reference(f->record, parts, "json-like '" + text + "'", tally)) return;
  }
  EXPECT_GT(tally.linear_route, 0u);
}

TEST(ProfiledCommitTest, TokenEntriesKeepTheCounterAndHistoryRules) {
  auto f = token_fixture();
  enum class Entry { Timed, Profiled, PerAdvance };
  struct Row {
    const char* name;
    Entry entry;
    std::uint32_t token;
    std::optional<std::string> error;
    std::uint64_t counter_rise;
    bool failed_after;
  };
  const std::string unknown = "commit_token: token_id 77 not in vocabulary or special-token terminals";
  const std::vector<Row> rows = {
      {"timed accepted", Entry::Timed, 0, std::nullopt, 1, false},
      {"timed rejected", Entry::Timed, 1, COMMIT_REJECTED, 1, true},
      {"timed unknown still counts", Entry::Timed, 77, unknown, 1, false},
      {"profiled accepted", Entry::Profiled, 0, std::nullopt, 1, false},
      {"profiled rejected", Entry::Profiled, 1, COMMIT_REJECTED, 1, true},
      {"profiled unknown refused", Entry::Profiled, 77, unknown, 0, false},
      {"profiled special token", Entry::Profiled, 10, std::nullopt, 1, false},
      {"per-advance rejected", Entry::PerAdvance, 4, COMMIT_REJECTED, 1, true},
      {"per-advance unknown refused", Entry::PerAdvance, 77, unknown, 0, false},
      {"per-advance special token", Entry::PerAdvance, 10, std::nullopt, 1, false},
  };
  for (const Row& r : rows) {
    auto state = new_dynamic_runtime_state(f->record);
    state->max_rollback_tokens = 8;
    const ParserStacks before = state->stacks;
    CommitResult res;
    switch (r.entry) {
      case Entry::Timed: res = state_commit_token_timed_ns(*state, r.token).error; break;
      case Entry::Profiled: res = state_commit_token_profiled(*state, r.token).error; break;
      case Entry::PerAdvance: {
        PerAdvanceCommit out = state_commit_token_per_advance(*state, r.token);
        res = out.error;
        if (!commit_ok(res)) EXPECT_TRUE(out.advances.empty()) << r.name;
        if (commit_ok(res)) {
          EXPECT_EQ(out.final_stacks, list_parser_stacks(state->stacks)) << r.name;
          // A special token alone: its one advance, from tokenizer state 0, no bytes.
          ASSERT_EQ(out.advances.size(), 1u) << r.name;
          EXPECT_EQ(out.advances[0].terminal_id, 0u) << r.name;
          EXPECT_EQ(out.advances[0].token_bound, 0u) << r.name;
          EXPECT_EQ(out.profile[P::n_advances], 1u) << r.name;
        }
        break;
      }
    }
    EXPECT_EQ(res, r.error) << r.name;
    EXPECT_EQ(state->commit_counter, r.counter_rise) << r.name;
    EXPECT_TRUE(state->history.empty()) << r.name;
    EXPECT_EQ(state->stacks.empty(), r.failed_after) << r.name;
    if (res == std::optional<std::string>(unknown)) EXPECT_TRUE(stacks_maps_equal(state->stacks, before)) << r.name;
    // The same token through the plain commit gives the same stacks.
    auto plain = new_dynamic_runtime_state(f->record);
    (void)state_commit_token(*plain, r.token);
    EXPECT_TRUE(stacks_maps_equal(plain->stacks, state->stacks)) << r.name;
  }
}

TEST(ProfiledCommitTest, StackIntrospectionOfFreshAndFailedStates) {
  auto f = token_fixture();
  auto state = new_dynamic_runtime_state(f->record);
  EXPECT_EQ(state_parser_root_count(*state), 1u);
  EXPECT_EQ(state_parser_path_count(*state, 10), 1u);
  EXPECT_EQ(state_parser_path_count(*state, 0), 0u);
  const DebugParserStacks listed = state_debug_parser_stacks(*state);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, 0u);
  ASSERT_EQ(listed[0].second.size(), 1u);
  EXPECT_EQ(listed[0].second[0].values, std::vector<std::uint32_t>{0});
  ASSERT_FALSE(commit_ok(state_commit_token(*state, 1)));
  EXPECT_EQ(state_parser_root_count(*state), 0u);
  EXPECT_EQ(state_parser_path_count(*state, 10), 0u);
  EXPECT_TRUE(state_debug_parser_stacks(*state).empty());
}

TEST(ProfiledCommitTest, ProfileKeysAreTheDictionaryOrder) {
  EXPECT_STREQ(COMMIT_PROFILE_KEYS[P::adv_nondet_det_floor_cross_ns], "adv_nondet_det_floor_cross_ns");
  EXPECT_STREQ(COMMIT_PROFILE_KEYS[P::adv_summary_ns], "adv_summary_ns");
  EXPECT_STREQ(COMMIT_PROFILE_KEYS[P::linear_fast_path_steps], "linear_fast_path_steps");
  std::size_t omitted = 0;
  for (std::size_t f = 0; f < COMMIT_PROFILE_FIELDS; ++f) omitted += omitted_from_per_advance_profile(f);
  EXPECT_EQ(omitted, 4u);
}

}  // namespace
}  // namespace quarvel::runtime::commit
