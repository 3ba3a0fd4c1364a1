#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/representative_expansion.hpp"

#include <gtest/gtest.h>

#include <random>

#include "../l2p_naive_model.hpp"
#include "absl/container/btree_map.h"
#include "support/scoped_env.hpp"
#include "ti_fixtures.hpp"
#include "transport_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::Dwa;
using naive::set_move;
using naive::weight_of;
using naive::Word;
using ti_test::stop_message;

constexpr std::uint32_t TOP_LABEL_BIT = 0x80000000u;

// Representative 0 with member 1, representative 2 with members 3 and 4; 5
// stands alone.
const absl::btree_map<std::uint32_t, std::vector<std::uint32_t>> MEMBERS{{0, {1}}, {2, {3, 4}}};

std::vector<TransportMode> modes_of(std::uint32_t raw, const std::vector<std::vector<std::uint32_t>>& tables) {
  std::vector<TransportMode> modes{ordinary_transport_mode(raw)};
  std::size_t next = 0;
  for (const auto& [representative, members] : MEMBERS) {
    for (const std::uint32_t member : members) {
      modes.push_back({ScannerCoordinateMap{DirectCoordinates{ti_test::table_of(tables.at(next++))}},
                       std::make_pair(representative, member)});
    }
  }
  return modes;
}

// What the expansion means: from final TSID x (raw representative s) a
// representative word w read at the ordinary class of s, and for the mode
// of member m of r a word r.w read at the ordinary class of mode(s), with
// m in place of r; past the first label any representative may stand for
// one of its members (labels with the top bit set never).
naive::Semantics expected_words(const Dwa& representative, const ti_test::TransportSetup& setup,
                                std::uint32_t ordinary_count, std::uint32_t tokens) {
  const naive::Semantics words = naive::dwa_semantics(representative, ordinary_count, tokens);
  naive::Semantics out;
  const auto add_with_members = [&](std::pair<std::uint32_t, std::uint32_t> key, Word word) {
    std::vector<Word> all{word};
    for (std::size_t i = 1; i < word.size(); ++i) {
      const auto members = MEMBERS.find(word[i]);
      if ((word[i] & TOP_LABEL_BIT) != 0 || members == MEMBERS.end()) continue;
      const std::size_t n = all.size();
      for (std::size_t j = 0; j < n; ++j) {
        for (const std::uint32_t m : members->second) {
          Word w = all[j];
          w[i] = m;
          all.push_back(std::move(w));
        }
      }
    }
    out[key].insert(all.begin(), all.end());
  };
  for (std::uint32_t x = 0; x < setup.quotient.class_count(); ++x) {
    const std::uint32_t s = setup.quotient.representatives[x];
    for (std::uint32_t k = 0; k < setup.modes.size(); ++k) {
      const std::uint32_t mapped = map_scanner_coordinate(setup.modes[k].map, s);
      const std::uint32_t c = mapped < setup.classes.size() ? setup.classes[mapped] : NO_CLASS;
      if (c == NO_CLASS) continue;
      for (std::uint32_t token = 0; token < tokens; ++token) {
        const auto it = words.find({c, token});
        if (it == words.end()) continue;
        for (Word w : it->second) {
          if (k > 0) {
            if (w.empty() || w[0] != setup.modes[k].reconstructs->first) continue;
            w[0] = setup.modes[k].reconstructs->second;
          }
          add_with_members({x, token}, std::move(w));
        }
      }
    }
  }
  return out;
}

// Acyclic representative DWAs over ordinary classes 0..2 and tokens 0..2,
// with the representatives 0 and 2, the lone terminal 5 and a top-bit
// label; start transitions carry weights that the modes move around.
Dwa random_representative_dwa(std::mt19937& rng) {
  const auto random_weight = [&]() {
    if (rng() % 8 == 0) return ds::full_weight();
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> entries;
    for (std::uint32_t c = 0; c < 3; ++c) {
      std::vector<std::uint32_t> tokens;
      for (std::uint32_t t = 0; t < 3; ++t)
        if (rng() % 2) tokens.push_back(t);
      if (!tokens.empty()) entries.emplace_back(c, std::move(tokens));
    }
    return weight_of(std::move(entries));
  };
  const std::vector<std::uint32_t> labels{0, 2, 5, TOP_LABEL_BIT | 6};
  Dwa dwa;
  const std::uint32_t n = 2 + rng() % 5;
  dwa.states.resize(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 2) dwa.states[s].final_weight = random_weight();
    for (const std::uint32_t label : labels) {
      // Targets at or past n are not drawn: the start stays unreachable
      // and later states are often shared by several start targets.
      const std::uint32_t target = s + 1 + rng() % n;
      if (target < n && rng() % 3) set_move(dwa, s, label, target, random_weight());
    }
  }
  return dwa;
}

// The expanded DWA holds exactly the words the modes give, whatever the
// grouping of the member modes turns out to be.
TEST(TiRepresentativeExpansion, WordsAreTheModesReadingsOnRandomSetups) {
  std::mt19937 rng(29);
  std::map<std::uint64_t, int> group_counts;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t raw = 2 + rng() % 5;
    std::vector<std::uint32_t> classes(raw);
    for (std::uint32_t& c : classes) c = rng() % 6 == 0 ? NO_CLASS : rng() % 3;
    std::vector<std::vector<std::uint32_t>> tables(3, std::vector<std::uint32_t>(raw));
    for (auto& table : tables)
      for (std::uint32_t& v : table) v = rng() % raw;
    const ti_test::TransportSetup setup = ti_test::transport_setup(classes, modes_of(raw, tables));
    const Dwa representative = random_representative_dwa(rng);
    const Dwa expanded = expand_representative_dwa(representative, setup.ordinary_id_map(), setup.quotient, setup.modes);
    const std::uint64_t copies = (expanded.states.size() - 1) / representative.states.size();
    EXPECT_EQ(expanded.states.size(), copies * representative.states.size() + 1);
    ++group_counts[copies];
    EXPECT_EQ(naive::dwa_semantics(expanded, setup.quotient.class_count(), 3),
              expected_words(representative, setup, 3, 3));
  }
  // Every grouping occurs: members beside mode 0, one group, first fit.
  EXPECT_GT(group_counts[1], 20);
  EXPECT_GT(group_counts[2], 20);
  EXPECT_GT(group_counts[3], 5);
}

// Raw states 0..3, each its own ordinary class; the representative admits
// token c at class c on its start move, so mode k's start lift is the pairs
// (t, map_k(t)) and two modes collide exactly where their maps agree.
struct GroupingCase {
  const char* name;
  std::vector<std::vector<std::uint32_t>> tables;  // modes (0,1), (2,3), (2,4)
  std::vector<std::uint32_t> groups_of;            // per member mode
};

TEST(TiRepresentativeExpansion, DirectSuffixGroups) {
  const std::vector<std::uint32_t> identity{0, 1, 2, 3};
  const std::vector<GroupingCase> cases = {
      {"pairwise disjoint and beside the ordinary lifts", {{1, 2, 3, 0}, {2, 3, 0, 1}, {3, 0, 1, 2}}, {0, 0, 0}},
      {"pairwise disjoint but one meets an ordinary lift", {{0, 2, 3, 0}, {2, 3, 0, 1}, {3, 0, 1, 2}}, {1, 1, 1}},
      {"first fit", {{1, 0, 3, 2}, {1, 2, 3, 0}, {2, 3, 0, 1}}, {1, 2, 1}},
  };
  const ds::Weight diagonal = weight_of({{0, {0}}, {1, {1}}, {2, {2}}, {3, {3}}});
  for (const GroupingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // 0 -0-> 1, 0 -2-> 2, both into 3 (shared by the two representatives'
    // start targets), 3 -2-> 4 final.
    Dwa dwa;
    set_move(dwa, 0, 0, 1, diagonal);
    set_move(dwa, 0, 2, 2, diagonal);
    set_move(dwa, 1, 5, 3, ds::full_weight());
    set_move(dwa, 2, 5, 3, ds::full_weight());
    set_move(dwa, 3, 2, 4, ds::full_weight());
    set_move(dwa, 3, TOP_LABEL_BIT | 6, 4, ds::full_weight());
    dwa.states[4].final_weight = ds::full_weight();
    const ti_test::TransportSetup setup = ti_test::transport_setup(identity, modes_of(4, c.tables));
    const quarvel::test_support::ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "");
    ::testing::internal::CaptureStderr();
    const Dwa expanded = expand_representative_dwa(dwa, setup.ordinary_id_map(), setup.quotient, setup.modes);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::uint32_t groups = 1 + *std::max_element(c.groups_of.begin(), c.groups_of.end());
    ASSERT_EQ(expanded.states.size(), groups * 5 + 1);
    const auto& start = expanded.states[0].transitions;
    EXPECT_EQ(start.at(0).target, 2u);
    EXPECT_EQ(start.at(2).target, 3u);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> members{{1, 1}, {3, 2}, {4, 2}};
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(start.at(members[i].first).target, members[i].second + c.groups_of[i] * 5 + 1) << members[i].first;
    }
    // Past the start, members stand beside representatives; the top-bit
    // label has none.
    for (std::uint32_t g = 0; g < groups; ++g) {
      const auto& shared = expanded.states[1 + g * 5 + 3].transitions;
      ASSERT_EQ(shared.size(), 4u) << g;
      EXPECT_EQ(shared.at(3).target, shared.at(2).target);
      EXPECT_EQ(shared.at(4).weight, shared.at(2).weight);
      EXPECT_TRUE(shared.contains(TOP_LABEL_BIT | 6));
    }
    EXPECT_EQ(naive::dwa_semantics(expanded, 4, 4), expected_words(dwa, setup, 4, 4));
    EXPECT_NE(err.find("[quarvel/profile][ti_post_dwa_direct_groups] core_states=5 active_modes=4 member_groups=" +
                       std::to_string(groups - 1) + " largest_member_group="),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[quarvel/profile][ti_post_dwa_grouping_split] pre_reach_ms="), std::string::npos);
    EXPECT_NE(err.find(" direct_states_before_follow=" + std::to_string(groups * 5 + 1) + "\n"), std::string::npos);
    EXPECT_NE(err.find("[quarvel/profile][ti_post_dwa_direct_detail] coordinate_setup_ms="), std::string::npos);
  }
}

// Only the ordinary mode: C + 1 states, the start's base lifts into the
// copy; a start move whose base lift is empty is gone, its copy unbuilt.
// A member mode whose start lift is empty stays inactive: no start move,
// but it still stands beside its representative.
TEST(TiRepresentativeExpansion, OrdinaryModeAndInactiveMembers) {
  Dwa dwa;
  set_move(dwa, 0, 0, 1, weight_of({{0, {0}}}));
  set_move(dwa, 0, 2, 2, weight_of({{2, {1}}}));  // class 2 has no raw state
  set_move(dwa, 1, 2, 3, ds::full_weight());
  set_move(dwa, 2, 2, 3, ds::full_weight());
  dwa.states[3].final_weight = weight_of({{0, {0, 1}}});
  const std::vector<std::uint32_t> classes{0, 1};
  {
    const ti_test::TransportSetup setup = ti_test::transport_setup(classes, {ordinary_transport_mode(2)});
    const Dwa expanded = expand_representative_dwa(dwa, setup.ordinary_id_map(), setup.quotient, setup.modes);
    ASSERT_EQ(expanded.states.size(), 5u);
    EXPECT_EQ(expanded.states[0].transitions.size(), 1u);
    EXPECT_EQ(expanded.states[0].transitions.at(0).target, 2u);
    EXPECT_FALSE(expanded.states[0].final_weight.has_value());
    EXPECT_EQ(expanded.states[2].transitions.at(2).target, 4u);
    EXPECT_TRUE(expanded.states[3].transitions.empty());  // copy of 2: nothing enters it
    EXPECT_TRUE(ds::weight_eq(*expanded.states[4].final_weight, weight_of({{0, {0}}})));
  }
  // Mode (0, 1) reads class 1 at TSID 0: nothing there; (2, 3) and (2, 4)
  // read class 2, which no raw state has.
  const ti_test::TransportSetup setup = ti_test::transport_setup(classes, modes_of(2, {{1, 1}, {0, 0}, {0, 1}}));
  const Dwa expanded = expand_representative_dwa(dwa, setup.ordinary_id_map(), setup.quotient, setup.modes);
  ASSERT_EQ(expanded.states.size(), 5u);
  EXPECT_EQ(expanded.states[0].transitions.size(), 1u);
  const auto& copy = expanded.states[2].transitions;
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.at(3).target, 4u);
  EXPECT_EQ(copy.at(4).target, 4u);
}

TEST(TiRepresentativeExpansion, BrokenInputsStop) {
  Dwa dwa;
  set_move(dwa, 0, 0, 1, weight_of({{0, {0}}}));
  set_move(dwa, 1, 2, 2, weight_of({{0, {0}}}));
  const ti_test::TransportSetup setup = ti_test::transport_setup({0, 0}, modes_of(2, {{1, 0}, {0, 1}, {1, 1}}));
  const auto stop_of = [&](const Dwa& d, std::vector<TransportMode> modes) {
    return stop_message([&] { expand_representative_dwa(d, setup.ordinary_id_map(), setup.quotient, modes); });
  };
  EXPECT_EQ(stop_of(dwa, {}), "post-DWA TI expansion needs the ordinary transport mode");
  std::vector<TransportMode> modes = setup.modes;
  modes[0].reconstructs = std::make_pair(0u, 1u);
  EXPECT_EQ(stop_of(dwa, modes),
            "assertion `left == right` failed: the first TI transport mode must be ordinary\n  left: Some((0, 1))\n "
            "right: None");
  modes = setup.modes;
  modes[2].reconstructs.reset();
  EXPECT_EQ(stop_of(dwa, modes), "non-ordinary TI transport mode must reconstruct one member");
  // A member label among the representative's labels: whichever comes in
  // second stops, past the start the representative's own move (after its
  // representative 2), at the start the member move (after all start moves).
  Dwa clash = dwa;
  set_move(clash, 1, 3, 2, weight_of({{0, {0}}}));
  EXPECT_EQ(stop_of(clash, setup.modes), "representative DWA must be deterministic before TI expansion");
  clash = dwa;
  set_move(clash, 0, 1, 2, weight_of({{0, {0}}}));
  EXPECT_EQ(stop_of(clash, setup.modes), "one raw member must belong to exactly one TI representative class");
  Dwa outside = dwa;
  outside.start_state = 7;
  EXPECT_EQ(stop_of(outside, setup.modes), "index out of bounds: the len is 3 but the index is 7");
}

// The size limit is the caller's error, naming the limit. The member mode
// of representative 0 reads what the ordinary mode reads, so it takes a
// group of its own: two copies of three states and the new start fit seven.
TEST(TiRepresentativeExpansion, SizeLimitIsACompilationError) {
  Dwa dwa;
  set_move(dwa, 0, 0, 1, weight_of({{0, {0}}}));
  set_move(dwa, 1, 2, 2, weight_of({{0, {0}}}));
  const ti_test::TransportSetup setup = ti_test::transport_setup({0, 0}, modes_of(2, {{1, 0}, {0, 1}, {1, 1}}));
  EXPECT_EQ(expand_representative_dwa(dwa, setup.ordinary_id_map(), setup.quotient, setup.modes, 7).states.size(), 7u);
  try {
    expand_representative_dwa(dwa, setup.ordinary_id_map(), setup.quotient, setup.modes, 6);
    ADD_FAILURE() << "no error";
  } catch (const ConstraintError& error) {
    EXPECT_EQ(error.kind(), ConstraintErrorKind::Compilation);
    EXPECT_EQ(error.message(), "TI expansion is too large to compile (more than 6 automaton states)");
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
