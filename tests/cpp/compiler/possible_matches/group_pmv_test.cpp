// The group PMV after the sparse-root collection against the definition, per
// vocabulary token id: token x is in the weight of terminal T at the class of
// state s exactly when x's bytes match T from s, and two ids share an internal
// token exactly when they match the same (class, terminal) pairs. The
// vocabulary has gaps in its ids, ids sharing one byte string and the empty
// token. Both paths of the weights (a bit mask per pair up to 128 internal
// tokens, id lists beyond) give the same weights.
#include "compiler/constraint_possible_matches/group_pmv.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "ds/token_set.hpp"
#include "pm_test_support.hpp"

namespace quarvel::compiler::constraint_possible_matches {
namespace {

using namespace possible_matches::testing;
using possible_matches::PM_NO_CLASS;

struct IdVocab {
  RankedVocab ranked;
  std::vector<std::vector<std::uint32_t>> token_ids;  // per rank
  std::vector<std::string> bytes_of_id;               // "" also for ids in no rank
  std::vector<bool> present;
};

// Token i gets id 3i + 1 (ids 0, 2, 3, ... are gaps); every fifth token
// also appears under a second id.
IdVocab id_vocab(std::vector<std::string> tokens) {
  IdVocab v;
  std::vector<std::pair<std::uint32_t, std::string>> pairs;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    pairs.emplace_back(3 * i + 1, tokens[i]);
    if (i % 5 == 0) pairs.emplace_back(3 * i + 2, tokens[i]);
  }
  v.ranked = ranked_vocab(tokens);
  v.token_ids.resize(v.ranked.tokens.size());
  v.bytes_of_id.resize(3 * tokens.size() + 1);
  v.present.resize(v.bytes_of_id.size());
  for (auto& [id, bytes] : pairs) {
    const auto r = std::lower_bound(v.ranked.tokens.begin(), v.ranked.tokens.end(), bytes) - v.ranked.tokens.begin();
    v.token_ids[r].push_back(id);
    v.bytes_of_id[id] = bytes;
    v.present[id] = true;
  }
  for (auto& ids : v.token_ids) std::sort(ids.begin(), ids.end());
  return v;
}

// Ids of `stride` apart are checked; the others only take part in the build.
possible_matches::PmCollection collect_all_states(const DFA& dfa, const IdVocab& v) {
  std::vector<std::uint32_t> roots(dfa.state_count());
  for (std::uint32_t s = 0; s < roots.size(); ++s) roots[s] = s;
  return possible_matches::collect_sparse_root_possible_matches(dfa, v.ranked.tree.root, roots);
}

PossibleMatchVocab pmv_of(const possible_matches::PmCollection& c, const IdVocab& v) {
  return build_group_pmv(c, v.token_ids, static_cast<std::uint32_t>(v.bytes_of_id.size()));
}

void check_pmv(const DFA& dfa, const IdVocab& v, const possible_matches::PmCollection& c,
               const PossibleMatchVocab& pmv, std::uint32_t stride = 1) {
  const auto id_end = static_cast<std::uint32_t>(v.bytes_of_id.size());
  ASSERT_EQ(pmv.original_to_internal.size(), id_end);
  std::map<std::set<std::pair<std::uint32_t, std::uint32_t>>, std::uint32_t> internal_of_signature;
  std::set<std::uint32_t> checked_internal;
  for (std::uint32_t x = 0; x < id_end; x += stride) {
    const std::uint32_t internal = pmv.original_to_internal[x];
    if (!v.present[x]) {
      EXPECT_EQ(internal, PM_NO_CLASS);
      continue;
    }
    ASSERT_LT(internal, pmv.internal_to_originals.size());
    EXPECT_TRUE(std::binary_search(pmv.internal_to_originals[internal].begin(),
                                   pmv.internal_to_originals[internal].end(), x));
    std::set<std::pair<std::uint32_t, std::uint32_t>> signature;
    for (std::uint32_t s = 0; s < dfa.state_count(); ++s) {
      const std::uint32_t cls = c.state_to_class[s];
      const std::set<std::uint32_t> want = brute_matches(dfa, s, v.bytes_of_id[x]);
      for (std::uint32_t t = 0; t < dfa.group_count(); ++t) {
        auto it = pmv.possible_matches.find(t);
        const bool got = it != pmv.possible_matches.end() && ds::weight_token_set_at(it->second, cls)->contains(internal);
        ASSERT_EQ(got, want.count(t) > 0) << "state " << s << " id " << x << " terminal " << t;
        if (got) signature.emplace(cls, t);
      }
    }
    checked_internal.insert(internal);
    auto [it, fresh] = internal_of_signature.emplace(signature, internal);
    EXPECT_EQ(it->second, internal) << "one signature, two internal tokens (id " << x << ")";
  }
  EXPECT_EQ(internal_of_signature.size(), checked_internal.size()) << "two signatures share an internal token";
  EXPECT_EQ(pmv.original_to_internal[v.token_ids[0].front()], 0u);
}

TEST(GroupPmv, MatchesTheDefinitionPerTokenId) {
  struct Case {
    std::string qvel;
    bool singletons;
    std::string alphabet;
    std::size_t tokens;
  };
  const std::string list = stages::id_map_and_terminal_dwa::testing::LIST_QVEL;
  const std::vector<Case> cases = {
      {list, false, "[],xyab09", 12},
      {list, true, "[],xyzpqrab09", 250},
      {keyword_grammar(140), false, "k0123456789", 300},
      {keyword_grammar(140), true, "k013", 100},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.qvel.substr(0, 40) + " tokens " + std::to_string(k.tokens));
    const auto f = stages::id_map_and_terminal_dwa::testing::grammar_fixture(k.qvel, k.singletons);
    const IdVocab v = id_vocab(random_tokens(k.alphabet, k.tokens, 11));
    const auto c = collect_all_states(f.tokenizer->dfa(), v);
    const PossibleMatchVocab group = pmv_of(c, v);
    check_pmv(f.tokenizer->dfa(), v, c, group);
    // The legacy PMV is the same to the numbering; the validation passes.
    for (const char* setting : {"QUARVEL_PM_USE_LEGACY_PMV", "QUARVEL_VALIDATE_GROUP_PMV"}) {
      ScopedEnv env(setting, "1");
      const PossibleMatchVocab other = pmv_of(c, v);
      EXPECT_EQ(other.original_to_internal, group.original_to_internal) << setting;
      EXPECT_EQ(other.internal_to_originals, group.internal_to_originals) << setting;
      EXPECT_TRUE(other.possible_matches == group.possible_matches) << setting;
    }
  }
}

TEST(GroupPmv, MatchesTheDefinitionOnJsonWithCl100k) {
  std::vector<std::string> tokens = cl100k_tokens();
  if (tokens.empty()) GTEST_SKIP() << "cl100k_base not found";
  tokens.push_back("");
  const auto f = stages::id_map_and_terminal_dwa::testing::grammar_fixture(
      stages::id_map_and_terminal_dwa::testing::demo_json_qvel());
  const IdVocab v = id_vocab(std::move(tokens));
  const auto c = collect_all_states(f.tokenizer->dfa(), v);
  check_pmv(f.tokenizer->dfa(), v, c, pmv_of(c, v), 389);
}

// n ranks, rank i the only match of terminal i at class i % 2, and every
// rank a match of terminal 9999 at class 0: n distinct signatures, so 128
// takes the mask path and 129 the lists.
constexpr std::uint32_t ALL = 9999;

struct RankFixture {
  possible_matches::PmCollection collection;
  std::vector<std::vector<std::uint32_t>> ids;  // rank i holds id i
};

RankFixture distinct_ranks(std::uint32_t n) {
  RankFixture f;
  f.collection.state_to_class = {0, 1};
  possible_matches::PmClassTable tables[2];
  f.ids.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    tables[i % 2].push_back({{i}, {{i, i}}});
    f.ids[i] = {i};
  }
  tables[0].push_back({{ALL}, {{0, n - 1}}});
  for (auto& t : tables) f.collection.classes.push_back(std::make_shared<const possible_matches::PmClassTable>(t));
  f.collection.class_count = 2;
  return f;
}

TEST(GroupPmv, MaskAndListPathsGiveTheSameWeights) {
  ScopedEnv validate("QUARVEL_VALIDATE_GROUP_PMV", "true");
  for (std::uint32_t n : {128u, 129u}) {
    const RankFixture f = distinct_ranks(n);
    const PossibleMatchVocab pmv = build_group_pmv(f.collection, f.ids, n);
    ASSERT_EQ(pmv.internal_to_originals.size(), n);
    ASSERT_EQ(pmv.possible_matches.size(), n + 1);
    for (std::uint32_t t = 0; t < n; ++t) {
      const ds::Weight& w = pmv.possible_matches.at(t);
      EXPECT_EQ(*ds::weight_token_set_at(w, t % 2), ds::RangeSet::single(t)) << n << " tokens, terminal " << t;
      EXPECT_TRUE(ds::weight_token_set_at(w, 1 - t % 2)->empty());
    }
    EXPECT_EQ(*ds::weight_token_set_at(pmv.possible_matches.at(ALL), 0), ds::RangeSet::range(0, n - 1));
    EXPECT_TRUE(ds::weight_token_set_at(pmv.possible_matches.at(ALL), 1)->empty());
  }
}

// The detail lines by stage word: their keys in order with their values.
using DetailLines = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

DetailLines detail_lines(const std::string& err) {
  DetailLines out;
  const std::string prefix = "[quarvel/profile][pmv_detail] stage=";
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    std::string stage, field;
    fields >> stage;
    auto& pairs = out[stage];
    while (fields >> field) {
      const auto eq = field.find('=');
      pairs.emplace_back(field.substr(0, eq), field.substr(eq + 1));
    }
  }
  return out;
}

// Expected lines: every key in order, a count or boolean where the value is
// given, "ms" for a duration with three decimals.
using ExpectedLines = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

void check_detail_lines(const std::string& err, const ExpectedLines& want) {
  const DetailLines got = detail_lines(err);
  ASSERT_EQ(got.size(), want.size()) << err;
  std::vector<std::string> order;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("stage=");
    if (line.rfind("[quarvel/profile][pmv_detail] ", 0) == 0) order.push_back(line.substr(at + 6, line.find(' ', at) - at - 6));
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [stage, keys] = want[i];
    SCOPED_TRACE(stage);
    ASSERT_LT(i, order.size());
    EXPECT_EQ(order[i], stage);
    const auto& pairs = got.at(stage);
    ASSERT_EQ(pairs.size(), keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      EXPECT_EQ(pairs[k].first, keys[k].first);
      if (keys[k].second == "ms") {
        EXPECT_TRUE(std::regex_match(pairs[k].second, std::regex(R"(\d+\.\d{3})"))) << pairs[k].first;
      } else {
        EXPECT_EQ(pairs[k].second, keys[k].second) << pairs[k].first;
      }
    }
  }
}

ExpectedLines expected_lines(std::vector<std::string> sweep_events, std::vector<std::string> sweep,
                             std::vector<std::string> ids_by_label, std::vector<std::string> weights) {
  auto with = [](std::vector<std::string> keys, const std::vector<std::string>& values) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < keys.size(); ++i) out.emplace_back(keys[i], values.at(i));
    return out;
  };
  const std::string k = sweep.at(9);  // unique_signatures
  return {
      {"group_sweep_events",
       with({"sweep_events_ms", "event_positions", "total_group_events", "used_state_classes",
             "total_group_intervals", "terminal_groups", "terminal_labels", "group_label_refs"},
            sweep_events)},
      {"sweep", with({"sweep_ms", "segments", "signature_build_ms", "signature_lookup_ms", "assignment_ms",
                      "active_group_signature_cache_hits", "active_group_signature_cache_misses",
                      "active_group_signature_build_ms", "label_signature_build_ms", "unique_signatures",
                      "max_active_signature_len", "mean_active_signature_len", "max_active_groups",
                      "mean_active_groups"},
                     sweep)},
      {"sort_dedup", with({"sort_dedup_ms", "internal_signature_classes"}, {"ms", k})},
      {"ids_by_label", with({"ids_by_label_ms", "label_entries", "terminal_ids", "bitmask_path_used"}, ids_by_label)},
      {"weights", with({"weights_ms", "terminal_ids", "state_token_sets", "bitmask_path_used", "bitmask_unique_masks",
                        "bitmask_mask_cache_hits", "bitmask_mask_cache_misses"},
                       weights)},
  };
}

// Six ranks, classes 0 and 1 (class 7 has no table). Groups: g0 {(0,10),
// (0,11)} at ranks 0 and 3, g1 {(0,10)} at 1 and 4, g2 {(0,12)} with
// intervals that open nowhere, g3 {(0,11)} at 5, g4 {(1,10),(1,13)} at 2
// and 5..; two entries are skipped. Open sets along the ranks: {g0} {g1}
// {g4} {g0} {g1} {g3,g4}; the two repeats are cache hits and give
// internal tokens 0 0 -> 0 1 2 0 1 3. Masks: terminal 10 {0,1} at class 0
// and {2,3} at class 1, terminal 11 {0,3} at class 0, terminal 13 {2,3} at
// class 1, the one repeat.
TEST(GroupPmv, DetailLinesCountTheStages) {
  possible_matches::PmCollection c;
  c.state_to_class = {0, PM_NO_CLASS, 1, 0, 7};
  c.classes.push_back(std::make_shared<const possible_matches::PmClassTable>(possible_matches::PmClassTable{
      {{10, 11}, {{0, 0}, {3, 3}}},
      {{10}, {{1, 1}, {4, 4}}},
      {{}, {{0, 0}}},
      {{12}, {}},
      {{12}, {{3, 1}, {6, 7}}},
      {{11}, {{5, 5}}},
  }));
  c.classes.push_back(std::make_shared<const possible_matches::PmClassTable>(
      possible_matches::PmClassTable{{{10, 13, 10}, {{2, 2}, {5, 90}}}}));
  c.class_count = 2;
  const std::vector<std::vector<std::uint32_t>> ids = {{0}, {1, 6}, {2}, {3}, {4, 20}, {5}};
  struct Case {
    const char* value;
    bool lines;
  };
  for (const Case& k : {Case{"1", true}, Case{"true", false}, Case{"1 ", false}}) {
    SCOPED_TRACE(k.value);
    ScopedEnv detail("QUARVEL_PROFILE_PMV_DETAIL", k.value);
    ::testing::internal::CaptureStderr();
    const PossibleMatchVocab pmv = build_group_pmv(c, ids, 8);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(pmv.original_to_internal, (std::vector<std::uint32_t>{0, 1, 2, 0, 1, 3, 1, PM_NO_CLASS}));
    ASSERT_EQ(pmv.possible_matches.size(), 3u);
    EXPECT_EQ(*ds::weight_token_set_at(pmv.possible_matches.at(13), 1), ds::RangeSet::range(2, 3));
    if (!k.lines) {
      EXPECT_TRUE(detail_lines(err).empty()) << err;
      continue;
    }
    check_detail_lines(err, expected_lines({"ms", "7", "14", "3", "7", "5", "5", "7"},
                                           {"ms", "6", "ms", "ms", "ms", "2", "4", "ms", "ms", "4", "3", "1.833",
                                            "2", "1.167"},
                                           {"ms", "8", "3", "true"}, {"ms", "3", "4", "true", "3", "1", "3"}));
  }
}

// n distinct ranks, each open with the group of the terminal matching every
// rank: 128 internal tokens take the masks (each single-bit mask and the
// full one converted once), 129 the lists, whose mask counters stay 0.
TEST(GroupPmv, DetailLinesOnBothWeightPaths) {
  ScopedEnv detail("QUARVEL_PROFILE_PMV_DETAIL", "1");
  struct Case {
    std::uint32_t n;
    std::vector<std::string> sweep_events, sweep, ids_by_label, weights;
  };
  const std::vector<Case> cases = {
      {128,
       {"ms", "129", "258", "2", "129", "129", "129", "129"},
       {"ms", "128", "ms", "ms", "ms", "0", "128", "ms", "ms", "128", "2", "2.000", "2", "2.000"},
       {"ms", "256", "129", "true"},
       {"ms", "129", "129", "true", "129", "0", "129"}},
      {129,
       {"ms", "130", "260", "2", "130", "130", "130", "130"},
       {"ms", "129", "ms", "ms", "ms", "0", "129", "ms", "ms", "129", "2", "2.000", "2", "2.000"},
       {"ms", "258", "130", "false"},
       {"ms", "130", "130", "false", "0", "0", "0"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.n);
    const RankFixture f = distinct_ranks(k.n);
    ::testing::internal::CaptureStderr();
    build_group_pmv(f.collection, f.ids, k.n);
    check_detail_lines(::testing::internal::GetCapturedStderr(),
                       expected_lines(k.sweep_events, k.sweep, k.ids_by_label, k.weights));
  }
}

TEST(GroupPmv, LegacySwitchForms) {
  possible_matches::PmCollection none;
  const std::vector<std::vector<std::uint32_t>> ids = {{0}};
  ScopedEnv detail("QUARVEL_PROFILE_PMV_DETAIL", "1");
  for (const auto& [value, legacy] : std::vector<std::pair<const char*, bool>>{
           {"TRUE", true}, {"1", true}, {"yes", false}, {" true", false}, {"2", false}}) {
    ScopedEnv env("QUARVEL_PM_USE_LEGACY_PMV", value);
    ::testing::internal::CaptureStderr();
    build_group_pmv(none, ids, 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[quarvel/profile][pmv_detail] stage=legacy_expanded enabled=1") != std::string::npos, legacy)
        << "'" << value << "'";
  }
}

TEST(GroupPmv, EmptyInputsAndClampedIntervals) {
  possible_matches::PmCollection none;
  const PossibleMatchVocab empty = build_group_pmv(none, {}, 0);
  EXPECT_TRUE(empty.original_to_internal.empty() && empty.internal_to_originals.empty());
  EXPECT_TRUE(empty.possible_matches.empty());
  // No collected state: one internal token for every id.
  const std::vector<std::vector<std::uint32_t>> ids = {{0, 2}, {1}};
  none.state_to_class = {PM_NO_CLASS};
  const PossibleMatchVocab one = build_group_pmv(none, ids, 3);
  EXPECT_EQ(one.original_to_internal, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_TRUE(one.possible_matches.empty());
  // An interval past the last rank is clamped; an inverted one and a class
  // beyond the tables add nothing.
  possible_matches::PmCollection c;
  c.state_to_class = {0, 5};
  c.classes.push_back(std::make_shared<const possible_matches::PmClassTable>(
      possible_matches::PmClassTable{{{4}, {{1, 90}}}, {{6}, {{1, 0}}}}));
  c.class_count = 1;
  const PossibleMatchVocab clamped = build_group_pmv(c, ids, 3);
  EXPECT_EQ(clamped.original_to_internal, (std::vector<std::uint32_t>{0, 1, 0}));
  ASSERT_EQ(clamped.possible_matches.size(), 1u);
  EXPECT_EQ(*ds::weight_token_set_at(clamped.possible_matches.at(4), 0), ds::RangeSet::single(1));
}

}  // namespace
}  // namespace quarvel::compiler::constraint_possible_matches
