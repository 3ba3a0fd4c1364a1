/*
 * Holds solve_finality_fixpoint to the least solution in which a state's finality is its own final
 * weight joined with what each finality edge passes back: the edge weight met with the target's
 * finality. naive_finality computes that solution in plain masks, solved runs the real solver and
 * turns its result into masks, and the tests compare the two on random and layered graphs or
 * against hand-worked values. The layered graph is also solved inside a worker pool, where the
 * captured stderr shows which path ran.
 */
#include "compiler/stages/resolve_negatives/finality_fixpoint.hpp"

#include <gtest/gtest.h>

#include "automata/weighted_u32/weighted_oracle.hpp"
#include "compiler/pipeline/worker_pools.hpp"

namespace quarvel::compiler::stages {
namespace {

using automata::DEFAULT_LABEL;
using automata::Label;
using automata::Nwa;
using automata::NwaState;
using automata::StateId;
using automata::testing::Mask;
using automata::testing::mask_of_weight;
using automata::testing::mask_or_zero;
using automata::testing::ScopedEnv;
using automata::testing::UNIVERSE;
using automata::testing::weight_of_mask;

// Least fixpoint by rounds over every edge, in masks.
std::vector<Mask> naive_finality(const Nwa& nwa) {
  const std::size_t n = nwa.states.size();
  std::vector<Mask> f(n);
  for (std::size_t s = 0; s < n; ++s) f[s] = mask_or_zero(nwa.states[s].final_weight);
  // Ends even on cycles: a mask only ever gains bits, so a round that adds none must come. Values
  // are updated in place, so edge order affects the number of rounds but not the result.
  for (bool changed = true; changed;) {
    changed = false;
    auto flow = [&](std::size_t s, const automata::WeightedTarget& e) {
      // An edge past the end carries nothing, and the check must come before f is indexed with the
      // target.
      if (e.target >= n) return;
      Mask next = f[s] | (f[e.target] & mask_of_weight(e.weight));
      changed = changed || next != f[s];
      f[s] = next;
    };
    for (std::size_t s = 0; s < n; ++s) {
      for (const auto& e : nwa.states[s].epsilon) flow(s, e);
      // Besides DEFAULT_LABEL, only labels with the top bit set, negative as int32, carry
      // finality; a move on label 3 is skipped.
      for (const auto& [label, targets] : nwa.states[s].transitions)
        if (label == DEFAULT_LABEL || static_cast<std::int32_t>(label) < 0)
          for (const auto& e : targets) flow(s, e);
    }
  }
  return f;
}

// Takes the automaton by value because the solver rewrites final weights in place; callers solve
// the same input again and compare.
std::vector<Mask> solved(Nwa nwa) {
  solve_finality_fixpoint(nwa.states);
  std::vector<Mask> out;
  for (const NwaState& st : nwa.states) {
    // The returned masks show 0 for both an absent and an empty final weight, so the difference
    // has to be checked here.
    if (st.final_weight) EXPECT_NE(mask_of_weight(*st.final_weight), 0) << "an empty finality must be absent";
    out.push_back(mask_or_zero(st.final_weight));
  }
  return out;
}

// Every kind of edge: finality edges (epsilon, DEFAULT_LABEL, pushes),
// ordinary labels that must not count, targets past the end, EMPTY weights.
Nwa random_nwa(automata::testing::RandomWeighted& rng, std::size_t n, bool acyclic) {
  static const Label labels[] = {0, 3, DEFAULT_LABEL, 0x80000001u, 0x80000005u};
  Nwa nwa;
  nwa.states.resize(n);
  for (std::size_t s = 0; s < n; ++s) {
    if (rng.chance(0.3)) nwa.states[s].final_weight = weight_of_mask(rng.mask());
    std::size_t moves = rng.below(4);
    for (std::size_t k = 0; k < moves; ++k) {
      if (acyclic && s + 1 == n) break;
      // Acyclic targets lie in s+1..n-1: with n=5 and s=2, that is 3 or 4. The last state has no
      // such target, hence the break above, which also avoids asking for a number below 0.
      StateId to = acyclic ? static_cast<StateId>(s + 1 + rng.below(n - s - 1)) : static_cast<StateId>(rng.below(n));
      // Past every state, so the edge must be ignored; it cannot close a cycle in the acyclic case
      // either.
      if (rng.chance(0.05)) to = static_cast<StateId>(n + 3);
      if (rng.chance(0.3)) nwa.states[s].epsilon.push_back({to, weight_of_mask(rng.mask())});
      else automata::nwa_add_transition(nwa, static_cast<StateId>(s), labels[rng.below(std::size(labels))], to,
                                        weight_of_mask(rng.mask()));
    }
  }
  return nwa;
}

TEST(FinalityFixpoint, EqualsTheLeastFixpointOnCyclicAndAcyclicGraphs) {
  automata::testing::RandomWeighted rng(7);
  for (int round = 0; round < 300; ++round) {
    Nwa nwa = random_nwa(rng, 1 + rng.below(7), round % 2 == 0);
    ASSERT_EQ(solved(nwa), naive_finality(nwa)) << "round " << round;
  }
}

TEST(FinalityFixpoint, EdgeCases) {
  Nwa none;
  solve_finality_fixpoint(none.states);  // nothing to do, nothing printed

  Nwa loose;
  loose.states.resize(3);
  loose.states[0].final_weight = weight_of_mask(0);  // present but empty: dropped
  loose.states[1].final_weight = weight_of_mask(0x0033);
  automata::nwa_add_transition(loose, 2, 4, 1, ds::full_weight());  // ordinary label: no edge
  loose.states[2].epsilon.push_back({9, ds::full_weight()});          // past the end: no edge
  EXPECT_EQ(solved(loose), (std::vector<Mask>{0, 0x0033, 0}));

  // A self-loop makes the graph cyclic; FULL passes a finality unchanged and
  // a FULL finality crossing E gives E.
  Nwa loop;
  loop.states.resize(3);
  loop.states[0].epsilon.push_back({0, weight_of_mask(0x00FF)});
  loop.states[0].epsilon.push_back({1, ds::full_weight()});
  loop.states[1].final_weight = weight_of_mask(0x0F0F);
  loop.states[2].final_weight = ds::full_weight();
  automata::nwa_add_transition(loop, 1, DEFAULT_LABEL, 2, weight_of_mask(0x3000));
  // State 1 gains 0x3000 from the FULL state 2: 0x0F0F | 0x3000 = 0x3F0F. State 0 takes that whole
  // through its FULL edge, and its self-loop adds only 0x3F0F & 0x00FF = 0x000F, which it already
  // has.
  EXPECT_EQ(solved(loop), (std::vector<Mask>{0x3F0F, 0x3F0F, UNIVERSE}));
}

// A wide acyclic graph: enough edges for the parallel waves on 4 workers.
Nwa layered_nwa(automata::testing::RandomWeighted& rng) {
  const std::size_t layers = 12, width = 60;
  Nwa nwa;
  nwa.states.resize(layers * width);
  const ds::Weight pool[] = {weight_of_mask(0x00FF), weight_of_mask(0x0FF0), weight_of_mask(0xF00F),
                             ds::full_weight(), weight_of_mask(0x1111)};
  for (std::size_t l = 0; l < layers; ++l)
    for (std::size_t i = 0; i < width; ++i) {
      StateId s = static_cast<StateId>(l * width + i);
      // Layer 0 is final throughout, so finality has a source that every higher layer can reach.
      if (l == 0 || rng.chance(0.1)) nwa.states[s].final_weight = weight_of_mask(rng.mask());
      if (l == 0) continue;
      for (int k = 0; k < 4; ++k) {
        // Picks a layer below l, then a state in it: for l=3 the ids are 0 to 179. This keeps the
        // graph acyclic, with 660 states of 4 edges each.
        StateId to = static_cast<StateId>(rng.below(l) * width + rng.below(width));
        automata::nwa_add_transition(nwa, s, k % 2 ? DEFAULT_LABEL : 0x80000002u, to, pool[rng.below(std::size(pool))]);
      }
    }
  return nwa;
}

TEST(FinalityFixpoint, ParallelWavesGiveTheSequentialWeights) {
  automata::testing::RandomWeighted rng(99);
  Nwa nwa = layered_nwa(rng);
  std::vector<Mask> sequential = solved(nwa);
  // Checks the baseline itself, so that agreement between the two runs cannot hide a shared error.
  EXPECT_EQ(sequential, naive_finality(nwa));

  pipeline::WorkerPool pool("", 4);
  auto run_on_pool = [&](const char* force) {
    ScopedEnv env("QUARVEL_FORCE_PARALLEL_FINALITY", force);
    ScopedEnv profile("QUARVEL_PROFILE_COMPILE", "1");
    ScopedEnv waves("QUARVEL_PROFILE_FINALITY_WAVES_DETAIL", "1");
    ::testing::internal::CaptureStderr();
    std::vector<Mask> got = pool.run([&] { return solved(nwa); });
    // Both paths must give equal weights, so only the log can tell which one was taken.
    return std::make_pair(got, ::testing::internal::GetCapturedStderr());
  };
  auto [parallel, log] = run_on_pool("1");
  EXPECT_EQ(parallel, sequential);
  EXPECT_NE(log.find("chunked_parallel_waves=true"), std::string::npos);
  EXPECT_NE(log.find("[quarvel/profile][finality_chunked_wave] wave=0 "), std::string::npos);
  EXPECT_NE(log.find("[quarvel/profile][finality_layers] layers="), std::string::npos);

  // The leading space makes the value differ from "1", so the chunked waves stay off while the
  // weights remain the same.
  auto [not_exactly_one, log2] = run_on_pool(" 1");
  EXPECT_EQ(not_exactly_one, sequential);
  EXPECT_NE(log2.find("chunked_parallel_waves=false"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::compiler::stages
