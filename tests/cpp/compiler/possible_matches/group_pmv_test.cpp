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
TEST(GroupPmv, MaskAndListPathsGiveTheSameWeights) {
  constexpr std::uint32_t ALL = 9999;
  ScopedEnv validate("QUARVEL_VALIDATE_GROUP_PMV", "true");
  for (std::uint32_t n : {128u, 129u}) {
    possible_matches::PmCollection c;
    c.state_to_class = {0, 1};
    possible_matches::PmClassTable tables[2];
    std::vector<std::vector<std::uint32_t>> ids(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      tables[i % 2].push_back({{i}, {{i, i}}});
      ids[i] = {i};
    }
    tables[0].push_back({{ALL}, {{0, n - 1}}});
    for (auto& t : tables) c.classes.push_back(std::make_shared<const possible_matches::PmClassTable>(t));
    c.class_count = 2;
    const PossibleMatchVocab pmv = build_group_pmv(c, ids, n);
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
