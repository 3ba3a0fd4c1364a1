// resolve_negatives against a brute-force model of the pushes.
//
// The model reads a word of parser-stack values top down, as a prefix of an
// unknown stack: a configuration is (state, pushed values, position). A push
// move puts its value on top; a read of v (or DEFAULT_LABEL) takes a pushed
// value when there is one (it must be v) and else the next word label;
// past the end of the word only DEFAULT_LABEL may read (the unknown rest).
// Every configuration at a final state accepts, leftover pushes included.
// The accepted weight is the union, over configurations, of the path
// product and the final weight. Rewritten automata go through the same
// model; they have no pushes left.
#include "compiler/stages/resolve_negatives/resolve_negatives.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <tuple>

#include "automata/weighted_u32/weighted_oracle.hpp"
#include "compiler/stages/resolve_negatives/finality_fixpoint.hpp"
#include "compiler/stages/resolve_negatives/prune_defaults.hpp"

namespace quarvel::compiler::stages {
namespace {

using automata::DEFAULT_LABEL;
using automata::Label;
using automata::Nwa;
using automata::NwaState;
using automata::StateId;
using automata::WeightedTarget;
using automata::testing::Mask;
using automata::testing::mask_of_weight;
using automata::testing::UNIVERSE;
using automata::testing::weight_of_mask;

Label push(std::uint32_t v) { return v | 0x80000000u; }
constexpr std::size_t kMaxPushDepth = 6;

struct Config {
  StateId state;
  std::vector<std::uint32_t> pushed;
  std::size_t position;  // word.size() + 1: past the end
  friend auto operator<=>(const Config&, const Config&) = default;
};

// None when some path pushes deeper than the model follows.
std::optional<Mask> model_weight(const Nwa& nwa, const std::vector<Label>& word) {
  std::map<Config, Mask> reach;
  std::deque<Config> queue;
  bool too_deep = false;
  auto visit = [&](Config c, Mask m) {
    if (m == 0) return;
    if (c.pushed.size() > kMaxPushDepth) {
      too_deep = true;
      return;
    }
    Mask& slot = reach[c];
    if ((slot | m) == slot) return;
    slot |= m;
    queue.push_back(std::move(c));
  };
  for (StateId s : nwa.starts) visit({s, {}, 0}, UNIVERSE);
  const std::size_t past = word.size() + 1;
  while (!queue.empty()) {
    Config c = queue.front();
    queue.pop_front();
    Mask m = reach[c];
    const NwaState& st = nwa.states[c.state];
    for (const auto& e : st.epsilon) visit({e.target, c.pushed, c.position}, m & mask_of_weight(e.weight));
    for (const auto& [label, targets] : st.transitions)
      for (const auto& e : targets) {
        Mask x = m & mask_of_weight(e.weight);
        Config next{e.target, c.pushed, c.position};
        if (static_cast<std::int32_t>(label) < 0) {
          next.pushed.push_back(label & 0x7FFFFFFFu);
        } else if (!c.pushed.empty()) {
          if (label != DEFAULT_LABEL && label != c.pushed.back()) continue;
          next.pushed.pop_back();
        } else if (c.position < word.size()) {
          if (label != DEFAULT_LABEL && label != word[c.position]) continue;
          ++next.position;
        } else {
          if (label != DEFAULT_LABEL) continue;
          next.position = past;
        }
        visit(std::move(next), x);
      }
  }
  if (too_deep) return std::nullopt;
  Mask accepted = 0;
  for (const auto& [c, m] : reach)
    if (nwa.states[c.state].final_weight) accepted |= m & mask_of_weight(*nwa.states[c.state].final_weight);
  return accepted;
}

std::vector<std::vector<Label>> words_up_to(std::size_t length) {
  std::vector<std::vector<Label>> words{{}};
  for (std::size_t begin = 0, len = 0; len < length; ++len) {
    std::size_t end = words.size();
    for (std::size_t i = begin; i < end; ++i)
      for (Label l : {0u, 1u}) {
        auto w = words[i];
        w.push_back(l);
        words.push_back(std::move(w));
      }
    begin = end;
  }
  return words;
}

// Few values, few final states and mostly wide weights: pushes are read
// back often and the accepted weights stay far from saturation.
Nwa random_pushdown_nwa(automata::testing::RandomWeighted& rng) {
  const std::size_t n = 2 + rng.below(4);
  static const Label labels[] = {0, 1, DEFAULT_LABEL, push(0), push(1), push(0), push(1)};
  auto weight = [&] { return weight_of_mask(rng.chance(0.5) ? UNIVERSE : rng.mask()); };
  Nwa nwa;
  nwa.states.resize(n);
  for (std::size_t s = 0; s < n; ++s) {
    if (rng.chance(0.25)) nwa.states[s].final_weight = weight();
    std::size_t moves = 1 + rng.below(3);
    for (std::size_t k = 0; k < moves; ++k) {
      Label label = labels[rng.below(std::size(labels))];
      // Pushes and epsilon moves lead forward (reads may lead back), so that
      // few paths push without bound.
      bool forward = static_cast<std::int32_t>(label) < 0;
      if (forward && s + 1 == n) continue;
      StateId to = static_cast<StateId>(forward ? s + 1 + rng.below(n - s - 1) : rng.below(n));
      automata::nwa_add_transition(nwa, static_cast<StateId>(s), label, to, weight());
    }
    if (s + 1 < n && rng.chance(0.3))
      nwa.states[s].epsilon.push_back({static_cast<StateId>(s + 1 + rng.below(n - s - 1)), weight()});
  }
  nwa.starts.push_back(0);
  return nwa;
}

TEST(ResolveNegatives, RandomAutomataKeepTheWeightOfEveryWord) {
  automata::testing::RandomWeighted rng(20261215);
  const auto words = words_up_to(3);
  int compared = 0;
  for (int round = 0; round < 800; ++round) {
    Nwa original = random_pushdown_nwa(rng);
    std::vector<std::optional<Mask>> expected;
    bool usable = true;
    for (const auto& word : words) {
      expected.push_back(model_weight(original, word));
      usable = usable && expected.back().has_value();
    }
    if (!usable) continue;
    Nwa rewritten = original;
    resolve_negatives(rewritten);
    ASSERT_EQ(rewritten.states.size(), original.states.size());
    for (const NwaState& st : rewritten.states)
      for (const auto& [label, targets] : st.transitions) {
        EXPECT_GE(static_cast<std::int32_t>(label), 0);
        EXPECT_FALSE(targets.empty());
      }
    for (std::size_t i = 0; i < words.size(); ++i)
      ASSERT_EQ(model_weight(rewritten, words[i]), expected[i]) << "round " << round << " word #" << i;
    ++compared;
  }
  EXPECT_GT(compared, 600);
}

struct Built {
  Nwa nwa;
  explicit Built(std::size_t n) { nwa.states.resize(n); nwa.starts = {0}; }
  Built& move(StateId from, Label label, StateId to, Mask m = UNIVERSE) {
    automata::nwa_add_transition(nwa, from, label, to, weight_of_mask(m));
    return *this;
  }
  Built& eps(StateId from, StateId to, Mask m = UNIVERSE) {
    nwa.states[from].epsilon.push_back({to, weight_of_mask(m)});
    return *this;
  }
  Built& final(StateId s, Mask m = UNIVERSE) {
    nwa.states[s].final_weight = weight_of_mask(m);
    return *this;
  }
};

std::vector<std::pair<StateId, Mask>> appended_edges(const Nwa& before, const Nwa& after, StateId s) {
  std::vector<std::pair<StateId, Mask>> out;
  for (std::size_t i = before.states[s].epsilon.size(); i < after.states[s].epsilon.size(); ++i)
    out.emplace_back(after.states[s].epsilon[i].target, mask_of_weight(after.states[s].epsilon[i].weight));
  return out;
}

TEST(ResolveNegatives, DerivedEdgesOfTheCancellation) {
  using Edges = std::vector<std::pair<StateId, Mask>>;
  struct Case {
    const char* name;
    Built built;
    StateId source;
    Edges derived;
  };
  Case cases[] = {
      {"read of the value", Built(3).move(0, push(1), 1, 0x00FF).move(1, 1, 2, 0x0F0F), 0, {{2, 0x000F}}},
      {"default read besides the value",
       Built(4).move(0, push(1), 1, 0x00FF).move(1, 1, 2, 0x0F0F).move(1, DEFAULT_LABEL, 3, 0x00F0), 0,
       {{2, 0x000F}, {3, 0x00F0}}},
      {"other values only", Built(3).move(0, push(1), 1).move(1, 2, 2), 0, {}},
      {"through an epsilon", Built(4).move(0, push(1), 1, 0x0FFF).eps(1, 2, 0x00FF).move(2, 1, 3, 0xFF0F), 0,
       {{3, 0x000F}}},
      {"empty product", Built(3).move(0, push(1), 1, 0x000F).move(1, 1, 2, 0x00F0), 0, {}},
      {"empty push weight", Built(3).move(0, push(1), 1, 0).move(1, 1, 2), 0, {}},
      {"two ways add up", Built(4).move(0, push(1), 1, 0x000F).move(0, push(1), 2, 0x00F0).move(1, 1, 3).move(2, 1, 3),
       0, {{3, 0x00FF}}},
      {"read back into its own state", Built(2).move(0, push(1), 1).move(1, 1, 0), 0, {{0, UNIVERSE}}},
      {"nested: inner pair", Built(5).move(0, push(1), 1).move(1, push(2), 2).move(2, 2, 3).move(3, 1, 4), 1,
       {{3, UNIVERSE}}},
      {"nested: outer pair through the inner", Built(5).move(0, push(1), 1).move(1, push(2), 2).move(2, 2, 3).move(3, 1, 4),
       0, {{4, UNIVERSE}}},
  };
  for (Case& c : cases) {
    Nwa after = c.built.nwa;
    resolve_negatives(after);
    EXPECT_EQ(appended_edges(c.built.nwa, after, c.source), c.derived) << c.name;
    for (const NwaState& st : after.states)
      for (const auto& [label, targets] : st.transitions) EXPECT_GE(static_cast<std::int32_t>(label), 0) << c.name;
  }
}

TEST(ResolveNegatives, NoStatesAndNoPushesStillRunEveryStep) {
  automata::testing::ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "");
  Nwa none;
  ::testing::internal::CaptureStderr();
  resolve_negatives(none);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[quarvel/profile][resolve_negatives] states=0 cancellation_ms=", 0), 0u) << err;

  // Without pushes: no epsilon list changes; the finality and pruning still apply.
  Nwa plain = Built(3).move(0, DEFAULT_LABEL, 1, 0x00FF).final(1, 0x0F0F).eps(2, 1, 0x000F).nwa;
  ::testing::internal::CaptureStderr();
  resolve_negatives(plain);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quarvel/profile][finality_fixpoint] states=3 edges=2 "), std::string::npos) << err;
  EXPECT_EQ(plain.states[2].epsilon.size(), 1u);
  EXPECT_EQ(mask_of_weight(*plain.states[0].final_weight), 0x000F);
  EXPECT_EQ(mask_of_weight(*plain.states[2].final_weight), 0x000F);
  // 1 is settled, but the move's weight is wider than 0's final weight: it stays.
  EXPECT_EQ(plain.states[0].transitions.size(), 1u);
}

}  // namespace
}  // namespace quarvel::compiler::stages
