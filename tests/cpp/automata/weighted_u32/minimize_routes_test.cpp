// The merge strategies of weighted DWA minimization, route by route: each
// route is forced by the settings and by the shape of a height, and the
// minimized DWA must give every word the weight the input gives it.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "automata/weighted_u32/minimize_acyclic.hpp"
#include "automata/weighted_u32/weighted_oracle.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using namespace quarvel::automata::testing;

struct Route {
  const char* name;
  const char* tsid_ranges;  // null: unset
  const char* expected_tag;  // a profile line only this route writes
};

const Route ROUTES[] = {
    {"per TSID", nullptr, "[weighted_dwa_minimize_pointwise]"},
    {"TSID ranges", "1", "[weighted_dwa_minimize_pointwise_ranges]"},
    {"TSID ranges auto", " Auto ", "[weighted_dwa_minimize_pointwise"},
};

// Minimizes with every height of two or more states going through the
// hybrid merge; returns the result and the profile lines it wrote.
std::pair<Dwa, std::string> minimize_hybrid(const Dwa& dwa, const char* tsid_ranges) {
  ScopedEnv no_direct("QUARVEL_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT", "");
  ScopedEnv no_pairwise("QUARVEL_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL", "");
  ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "1");
  std::optional<ScopedEnv> ranges;
  if (tsid_ranges) ranges.emplace("QUARVEL_POINTWISE_TSID_RANGES", tsid_ranges);
  ::testing::internal::CaptureStderr();
  Dwa out = weighted_dwa_minimize(dwa, false);
  return {std::move(out), ::testing::internal::GetCapturedStderr()};
}

bool same_dwa(const Dwa& a, const Dwa& b) {
  if (a.start_state != b.start_state || a.states.size() != b.states.size()) return false;
  for (std::size_t s = 0; s < a.states.size(); ++s) {
    const DwaState &x = a.states[s], &y = b.states[s];
    if (x.final_weight.has_value() != y.final_weight.has_value()) return false;
    if (x.final_weight && !ds::weight_eq(*x.final_weight, *y.final_weight)) return false;
    if (x.transitions.size() != y.transitions.size()) return false;
    for (auto i = x.transitions.begin(), j = y.transitions.begin(); i != x.transitions.end(); ++i, ++j) {
      if (i->first != j->first || i->second.target != j->second.target) return false;
      if (!ds::weight_eq(i->second.weight, j->second.weight)) return false;
    }
  }
  return true;
}

// Small random DWAs, FULL weights removed or kept: with them the pointwise
// strategies decline and the overlap-indexed merge decides.
Dwa small_dwa(RandomWeighted& random, int round, bool keep_full) {
  Dwa dwa = round % 2 ? random.acyclic_dwa(2 + round % 9) : random.layered_dwa(1 + round % 3, 3 + round % 6);
  if (keep_full) return dwa;
  auto tame = [](Weight& w) {
    if (ds::weight_is_full(w)) w = weight_of_mask(0x7777);
  };
  for (DwaState& s : dwa.states) {
    if (s.final_weight) tame(*s.final_weight);
    for (auto& [label, move] : s.transitions) tame(move.weight);
  }
  return dwa;
}

TEST(WeightedDwaMinimizeRoutes, EveryWordKeepsItsWeightOnEveryRoute) {
  std::vector<Word> words = words_up_to(ALPHABET, 4);
  for (const Route& route : ROUTES) {
    for (bool keep_full : {false, true}) {
      RandomWeighted random(keep_full ? 31 : 37);
      std::size_t merged = 0, route_lines = 0, overlap_lines = 0;
      for (int round = 0; round < 60; ++round) {
        Dwa dwa = small_dwa(random, round, keep_full);
        auto [out, lines] = minimize_hybrid(dwa, route.tsid_ranges);
        for (const Word& w : words) {
          ASSERT_EQ(dwa_word_mask(out, w), dwa_word_mask(dwa, w)) << route.name << " full " << keep_full << " round " << round;
        }
        merged += out.states.size() < dwa.states.size();
        route_lines += lines.find(route.expected_tag) != std::string::npos;
        overlap_lines += lines.find("[weighted_dwa_minimize_hybrid_detail]") != std::string::npos;
        ASSERT_TRUE(same_dwa(out, minimize_hybrid(dwa, route.tsid_ranges).first)) << route.name << " round " << round;
      }
      EXPECT_GT(merged, 20u) << route.name;
      if (keep_full) {
        EXPECT_GT(overlap_lines, 8u) << route.name << ": declines must hand over to the overlap-indexed merge";
      } else {
        EXPECT_GT(route_lines, 15u) << route.name;
      }
    }
  }
}

// A DWA with one wide height: `width` candidates over `leaves` leaf classes,
// each with a final weight now and then and up to three moves; weights cover
// `tsid_points` TSIDs spaced `spacing` apart from `tsid_base` (spacing 2
// makes every TSID its own run), token sets from a small pool, so supports
// overlap often and agree now and then.
// Candidates repeat every `distinct` states, which bounds the exact classes.
Dwa wide_dwa(unsigned seed, std::size_t width, std::uint32_t tsid_base, std::uint32_t tsid_points,
             std::uint32_t spacing, bool with_full, std::size_t distinct) {
  std::mt19937 rng(seed);
  std::vector<ds::TokenSet> sets;
  for (std::uint32_t k = 0; k < 5; ++k) {
    ds::RangeSet tokens;
    tokens.insert_range(3 * k, 3 * k + 4);
    tokens.insert(40 + k);
    sets.push_back(ds::intern_token_set(std::move(tokens)));
  }
  std::vector<Weight> pool;
  for (int i = 0; i < 12; ++i) {
    ds::WeightBuilder b;
    std::uint32_t from = static_cast<std::uint32_t>(rng() % tsid_points);
    std::uint32_t count = 1 + static_cast<std::uint32_t>(rng() % (tsid_points - from));
    for (std::uint32_t p = from; p < from + count; ++p) {
      std::uint32_t t = tsid_base + p * spacing;
      b.push(t, t, sets[(p + static_cast<std::uint32_t>(i)) % sets.size()]);
    }
    pool.push_back(b.finish());
  }
  if (with_full) pool.push_back(ds::full_weight());
  auto pick = [&] { return pool[rng() % pool.size()]; };
  const std::size_t leaves = 6;
  Dwa dwa;
  dwa.states.resize(leaves + width + 1);
  // Leaves accept everything, so that moves keep their weights whole.
  for (std::size_t k = 0; k < leaves; ++k) dwa.states[k].final_weight = ds::full_weight();
  for (std::size_t i = 0; i < width; ++i) {
    DwaState& s = dwa.states[leaves + i];
    if (i >= distinct) {
      s = dwa.states[leaves + i % distinct];
      continue;
    }
    if (rng() % 3 == 0) s.final_weight = pick();
    std::size_t moves = 1 + rng() % 3;
    for (std::size_t m = 0; m < moves; ++m) {
      s.transitions[static_cast<Label>(rng() % 4)] = WeightedTarget{static_cast<StateId>(rng() % leaves), pick()};
    }
  }
  DwaState& start = dwa.states.back();
  for (std::size_t i = 0; i < width; ++i) {
    start.transitions[static_cast<Label>(i)] = WeightedTarget{static_cast<StateId>(leaves + i), ds::full_weight()};
  }
  dwa.start_state = static_cast<StateId>(dwa.states.size() - 1);
  return dwa;
}

void expect_equivalent_and_stable(const Dwa& dwa, const char* tsid_ranges, const std::string& context) {
  auto [out, lines] = minimize_hybrid(dwa, tsid_ranges);
  EXPECT_FALSE(exact_dwa_equivalence(dwa, out).has_value()) << context;
  EXPECT_LT(out.states.size(), dwa.states.size()) << context;
  EXPECT_TRUE(same_dwa(out, minimize_hybrid(dwa, tsid_ranges).first)) << context;
}

TEST(WeightedDwaMinimizeRoutes, WideHeightsOnEverySideOfTheChoice) {
  struct Case {
    const char* name;
    std::size_t width;
    std::uint32_t tsid_base, tsid_points, spacing;
    bool with_full;
    std::size_t distinct;
    const char* tsid_ranges;
    const char* tag;  // a line the route writes
  };
  const Case cases[] = {
      // 65 classes and more always try a pointwise strategy first.
      {"many classes, dense map", 300, 0, 40, 1, false, 300, nullptr, "[weighted_dwa_minimize_pointwise]"},
      {"many classes, sparse map", 300, 70000, 40, 1, false, 300, nullptr, "[weighted_dwa_minimize_pointwise]"},
      {"many classes, TSID runs", 300, 0, 40, 3, false, 300, "yes", "[weighted_dwa_minimize_pointwise_ranges]"},
      {"many classes, declined", 300, 0, 40, 1, true, 300, nullptr, "[weighted_dwa_minimize_hybrid_detail]"},
      // At most 64 classes: the estimated work picks the route.
      {"few classes, little work", 200, 0, 60, 2, false, 50, nullptr, "[weighted_dwa_minimize_pointwise_preamble]"},
      {"few classes, much work", 200, 0, 600, 2, false, 50, nullptr, "[weighted_dwa_minimize_overlap_choice]"},
  };
  for (const Case& c : cases) {
    Dwa dwa = wide_dwa(5, c.width, c.tsid_base, c.tsid_points, c.spacing, c.with_full, c.distinct);
    auto [out, lines] = minimize_hybrid(dwa, c.tsid_ranges);
    EXPECT_NE(lines.find(c.tag), std::string::npos) << c.name << "\n" << lines.substr(0, 2000);
    expect_equivalent_and_stable(dwa, c.tsid_ranges, c.name);
  }
}

}  // namespace
}  // namespace quarvel::automata::weighted_u32
