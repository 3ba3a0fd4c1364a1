/*
 * Checks minimization and the source quotient of token-deterministic NWAs against the naive word
 * oracle. A generator builds layered automata in which a pair follows at most one path per word,
 * and the random tests compare input and output over short words while counting how often the
 * state list shrinks. Handmade automata cover a false trimming promise, the rejected shapes with
 * their error texts, and the way sources are packed into groups.
 */
#include "automata/weighted_u32/minimize_token_deterministic_nwa.hpp"

#include <gtest/gtest.h>

#include <string>

#include "automata/weighted_u32/determinize.hpp"
#include "automata/weighted_u32/dwa_equivalence.hpp"
#include "automata/weighted_u32/weighted_oracle.hpp"

namespace quarvel::automata::weighted_u32 {
namespace {

using namespace quarvel::automata::testing;

// The universe's pairs whose token is in `tokens` (bit k: token k).
Mask token_columns(unsigned tokens) {
  // Bit `k` of `tokens` is copied into the four-bit group of each TSID, so token 1 alone gives
  // 0x2222. `tokens` must fit in four bits, or it would spill into the next TSID.
  Mask m = 0;
  for (unsigned tsid = 0; tsid < 4; ++tsid) m |= static_cast<Mask>(tokens << (4 * tsid));
  return m;
}

// Layers of states over `allowed` pairs; each label of a state splits its
// pairs between at most two targets, so every pair follows one path per
// word (token determinism). Appended to `nwa`; returns the top state.
StateId token_nwa(RandomWeighted& random, Nwa& nwa, std::size_t layers, std::size_t width, Mask allowed) {
  // New ids start after the states already present, so several parts can share one `nwa` without
  // touching each other. Layer 0 comes first and the top state last. `layers` must be at least 1,
  // because the top moves into layer `layers - 1`.
  auto base = static_cast<StateId>(nwa.states.size());
  nwa.states.resize(base + layers * width + 1);
  auto id = [&](std::size_t layer, std::size_t i) { return static_cast<StateId>(base + layer * width + i); };
  auto mask = [&] { return static_cast<Mask>(random.mask() & allowed); };
  // `layer` is the layer the moves enter, not the one of `from`. Callers pass a lower layer than
  // that of `from`, which keeps the automaton acyclic.
  auto moves_into = [&](StateId from, std::size_t layer) {
    for (Label l : ALPHABET) {
      if (!random.chance(0.5)) continue;
      // The two halves never share a pair: with `m` 0x00FF and `split` 0x0F0F they are 0x000F and
      // 0x00F0. Both may enter the same target, and either may be empty, so inputs can also hold
      // moves of EMPTY weight.
      Mask m = mask(), split = static_cast<Mask>(random.mask());
      nwa_add_transition(nwa, from, l, id(layer, random.below(width)), weight_of_mask(m & split));
      if (random.chance(0.5)) nwa_add_transition(nwa, from, l, id(layer, random.below(width)), weight_of_mask(m & ~split));
    }
  };
  for (std::size_t layer = 0; layer < layers; ++layer) {
    for (std::size_t i = 0; i < width; ++i) {
      NwaState& s = nwa.states[id(layer, i)];
      // Leaves always get a final weight, though it may be EMPTY; higher states get one in about
      // 40 percent of cases. The top gets none, so the empty word weighs 0 from there.
      if (layer == 0 || random.chance(0.4)) s.final_weight = weight_of_mask(mask());
      if (layer > 0) moves_into(id(layer, i), layer - 1);
    }
  }
  StateId top = base + static_cast<StateId>(layers * width);
  moves_into(top, layers - 1);
  return top;
}

void expect_same_words(const Nwa& a, const Nwa& b, const std::string& context) {
  // Built once and shared by the calls. Length 4 covers the longest paths of the random inputs:
  // three layers give three moves from the top, and the extra root of the quotient test adds a
  // fourth.
  static const std::vector<Word> words = words_up_to(ALPHABET, 4);
  for (const Word& w : words) ASSERT_EQ(nwa_word_mask(a, w), nwa_word_mask(b, w)) << context;
}

TEST(TokenDeterministicNwa, MinimizationKeepsEveryWord) {
  RandomWeighted random(51);
  std::size_t shrunk = 0;
  for (int round = 0; round < 60; ++round) {
    Nwa nwa;
    StateId top = token_nwa(random, nwa, 1 + round % 3, 2 + round % 4, UNIVERSE);
    nwa.starts = {top};
    for (bool trimmed : {false, true}) {
      Nwa in = nwa;
      if (trimmed) {
        // The promise holds once the input went through the push.
        in = token_deterministic_nwa_minimize(nwa);
      }
      // Set only after the preparing call above, so that call runs without the assumption. The
      // optional is destroyed at the end of each pass, which clears the variable before the next
      // untrimmed run.
      std::optional<ScopedEnv> assume;
      if (trimmed) assume.emplace("QUARVEL_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED", "");
      Nwa out = token_deterministic_nwa_minimize(in);
      // Compared with the original `nwa` and not with `in`, so the trimmed pass checks two
      // minimizations in a row.
      expect_same_words(out, nwa, "round " + std::to_string(round) + (trimmed ? " trimmed" : ""));
      if (!trimmed) shrunk += out.states.size() < nwa.states.size();
    }
    if (round % 10 == 0) {
      // Every tenth round both automata are determinized and compared exactly, which does not
      // depend on the list of short words. An empty result means no difference was found.
      EXPECT_FALSE(exact_dwa_equivalence(determinize_grouped_weight(token_deterministic_nwa_minimize(nwa)),
                                         determinize_grouped_weight(nwa))
                       .has_value());
    }
  }
  EXPECT_GT(shrunk, 30u);
}

TEST(TokenDeterministicNwa, BrokenTrimmedPromiseKeepsTheLanguage) {
  // Start 0 moves on 1 into state 1, which accepts nothing, and on 2 into
  // the final state 2; a second start 3 alike keeps the bucket above two.
  Nwa nwa;
  nwa.states.resize(4);
  nwa.starts = {0, 3};
  Weight a = weight_of_mask(0x0003), b = weight_of_mask(0x0030);
  for (StateId s : {0u, 3u}) {
    // The move on 1 keeps weight `a` although nothing can be accepted behind it, which is what the
    // assumption set below denies. Word {1} weighs 0, and word {2} weighs 0x0033, the union of `a`
    // and `b` over the two starts.
    nwa_add_transition(nwa, s, 1, 1, a);
    nwa_add_transition(nwa, s, 2, 2, s == 0 ? a : b);
  }
  nwa.states[2].final_weight = ds::full_weight();
  ScopedEnv assume("QUARVEL_EXPERIMENTAL_ASSUME_TOKEN_NWA_TRIMMED", "1");
  Nwa out = token_deterministic_nwa_minimize(nwa);
  // Targets are checked before the words are compared, because the oracle indexes its state array
  // by target without a bounds check. The ASSERT ends the test before that could read outside the
  // array.
  for (const NwaState& s : out.states) {
    for (const auto& [label, list] : s.transitions) {
      for (const WeightedTarget& m : list) ASSERT_LT(m.target, out.states.size());
    }
  }
  expect_same_words(out, nwa, "broken promise");
}

TEST(TokenDeterministicNwa, Errors) {
  Weight w = weight_of_mask(0x0001);
  Nwa epsilon;  // on an unreachable state
  epsilon.states.resize(2);
  epsilon.starts = {0};
  epsilon.states[1].epsilon.push_back(WeightedTarget{0, w});
  Nwa cyclic;
  cyclic.states.resize(2);
  // A state that moves to itself is the smallest cycle. `cyclic` and `outside` have no starts, so
  // they must be rejected for their shape even though no word can enter them.
  nwa_add_transition(cyclic, 1, 3, 1, w);
  Nwa outside;
  outside.states.resize(1);
  nwa_add_transition(outside, 0, 3, 5, w);
  for (const Nwa* nwa : {&epsilon, &cyclic, &outside}) {
    EXPECT_EQ(error_of([&] { token_deterministic_nwa_minimize(*nwa); }),
              "Compilation error: token-deterministic NWA minimization requires an acyclic epsilon-free automaton");
    // One source per state, all of them 0, gets past the length check so that the shape of the
    // automaton is what fails.
    std::vector<std::optional<std::uint64_t>> sources(nwa->states.size(), 0);
    EXPECT_EQ(error_of([&] { token_deterministic_nwa_source_quotient(*nwa, sources); }),
              "Compilation error: source-domain token NWA quotient requires an acyclic epsilon-free automaton");
  }
  // Three sources for two states, on an automaton that also has an epsilon move: the length
  // message must win, so the lengths are compared before the shape.
  EXPECT_EQ(error_of([&] { token_deterministic_nwa_source_quotient(epsilon, {1, 2, 3}); }),
            "Compilation error: token-deterministic NWA source metadata length mismatch");
  Nwa none = token_deterministic_nwa_minimize(Nwa{});
  EXPECT_TRUE(none.states.empty());
  EXPECT_TRUE(none.starts.empty());
}

TEST(TokenDeterministicNwa, SourceQuotientKeepsEveryWord) {
  RandomWeighted random(53);
  std::size_t shrunk = 0;
  for (int round = 0; round < 40; ++round) {
    // Source k accepts only token k, entered from a sourceless root whose
    // moves keep that token alone; a sourceless part uses token 3. (A start
    // merged into a group would take over its partners' words, since paths
    // start with every pair.)
    Nwa nwa;
    std::vector<std::optional<std::uint64_t>> sources;
    std::vector<StateId> tops;
    for (unsigned k = 0; k < 4; ++k) {
      tops.push_back(token_nwa(random, nwa, 1 + round % 3, 2 + round % 3, token_columns(1u << k)));
      // `resize` fills only the entries added since the last part, so earlier parts keep their
      // source and the states of part `k` all receive `k`, or none for part 3.
      sources.resize(nwa.states.size(), k == 3 ? std::nullopt : std::optional<std::uint64_t>(k));
    }
    auto root = static_cast<StateId>(nwa.states.size());
    nwa.states.emplace_back();
    sources.emplace_back();
    for (unsigned k = 0; k < 4; ++k) {
      // This weight keeps merged parts apart. If states of sources 0 and 1 share a group, the move
      // to part 0 carries 0x1111, and the partner's pairs lie in 0x2222, so their intersection is
      // empty and the word gains nothing.
      nwa_add_transition(nwa, root, ALPHABET[k], tops[k], weight_of_mask(token_columns(1u << k)));
    }
    nwa.starts = {root};
    Nwa out = token_deterministic_nwa_source_quotient(nwa, sources);
    expect_same_words(out, nwa, "round " + std::to_string(round));
    shrunk += out.states.size() < nwa.states.size();
    for (const NwaState& s : out.states) {
      EXPECT_FALSE(s.final_weight && ds::weight_is_empty(*s.final_weight));
      for (const auto& [label, list] : s.transitions) {
        for (const WeightedTarget& m : list) EXPECT_FALSE(ds::weight_is_empty(m.weight));
      }
    }
  }
  EXPECT_GT(shrunk, 30u);
}

TEST(TokenDeterministicNwa, SourceGroupsFillFirstFit) {
  // Five leaves of one height with sources 1, 2, 1, 2, 1 and two sourceless
  // ones: groups {1, 2}, {1, 2}, {1}, then one per sourceless state.
  Nwa nwa;
  nwa.states.resize(8);
  std::vector<std::optional<std::uint64_t>> sources = {1, 2, 1, 2, 1, std::nullopt, std::nullopt, std::nullopt};
  for (StateId s = 0; s < 7; ++s) {
    // Each leaf owns one bit, so the final weight of a merged state shows exactly which leaves
    // went into it.
    nwa.states[s].final_weight = weight_of_mask(static_cast<Mask>(1u << s));
    nwa_add_transition(nwa, 7, s, s, ds::full_weight());
  }
  // The start is listed twice on purpose: the result must keep both entries, each renumbered to 5.
  nwa.starts = {7, 7};
  ScopedEnv parts("QUARVEL_PROFILE_TOKEN_NWA_QUOTIENT_PARTS", "");
  ::testing::internal::CaptureStderr();
  Nwa out = token_deterministic_nwa_source_quotient(nwa, sources);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.states.size(), 6u);
  // State 2 repeats source 1 and cannot join the first group, so it opens a second, which state 3
  // then joins; state 4 opens a third. The unions are 0x0001 | 0x0002 = 0x0003, 0x0004 | 0x0008 =
  // 0x000C, and 0x0010 alone. With two sourceless leaves and the start that makes six states.
  EXPECT_EQ(mask_or_zero(out.states[0].final_weight), 0x0003);
  EXPECT_EQ(mask_or_zero(out.states[1].final_weight), 0x000C);
  EXPECT_EQ(mask_or_zero(out.states[2].final_weight), 0x0010);
  EXPECT_EQ(out.starts, (std::vector<StateId>{5, 5}));
  EXPECT_NE(err.find("[quarvel/profile][token_nwa_source_quotient_parts] one=7 two=0"), std::string::npos) << err;
}

}  // namespace
}  // namespace quarvel::automata::weighted_u32
