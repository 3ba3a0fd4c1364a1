/*
 * Exercises the steps that finish an expanded terminal DWA: narrowing weights to what can arrive
 * at a state, merging equal states, and the final tail of compaction and minimization. Random
 * small DWAs are run through the steps and compared with the original by language, while
 * hand-built ones pin exact weights and state counts. Two comparisons serve different ends:
 * equivalent() asks for the same accepted triples, same_dwa() for the same structure state by
 * state. Further tests cover the stops on an incomplete plan and the text of the class dump.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability.hpp"

#include <gtest/gtest.h>

#include <random>

#include "../stage_test_support.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_dwa_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/ti_integration.hpp"
#include "ds/weight_intersection.hpp"
#include "ds/weight_union.hpp"
#include "l2p_naive_model.hpp"
#include "platform/diagnostics.hpp"
#include "platform/errors.hpp"
#include "support/scoped_env.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using naive::set_move;
using naive::weight_of;

using automata::Dwa;

// (TSID, tokens) pairs, TSIDs ascending.


// Small DWAs over TSIDs 0..2 and tokens 0..3, cyclic ones included.
Dwa random_dwa(std::mt19937& rng, bool allow_cycles) {
  // About one weight in five is FULL; the others take each of the four tokens under each of three
  // TSIDs with even chance, and a TSID left without tokens gets no entry.
  const auto random_weight = [&]() {
    if (rng() % 5 == 0) return ds::full_weight();
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> entries;
    for (std::uint32_t tsid = 0; tsid < 3; ++tsid) {
      std::vector<std::uint32_t> tokens;
      for (std::uint32_t t = 0; t < 4; ++t) {
        if (rng() % 2) tokens.push_back(t);
      }
      if (!tokens.empty()) entries.emplace_back(tsid, std::move(tokens));
    }
    return weight_of(std::move(entries));
  };
  // A small pool, so that states often carry equal weights and only their
  // targets tell them apart.
  const std::vector<ds::Weight> pool{random_weight(), random_weight(), random_weight()};
  const auto pooled = [&]() { return pool[rng() % pool.size()]; };
  Dwa dwa;
  const std::uint32_t n = 1 + rng() % 6;
  dwa.states.resize(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (rng() % 2) dwa.states[s].final_weight = pooled();
    for (automata::Label label = 0; label < 2; ++label) {
      if (rng() % 3 == 0) continue;
      // Without cycles a target is above its source, so no path can return. Targets at or past n
      // are dropped below: with n = 3, state 2 can only draw 3 to 5 and so has no moves.
      const std::uint32_t target = allow_cycles ? rng() % n : s + 1 + rng() % n;
      if (target < n) set_move(dwa, s, label, target, pooled());
    }
  }
  return dwa;
}

// The identity map must cover the same ranges that random_weight() draws from, three TSIDs and
// four tokens. The DWA is copied, so the caller can go on changing its own.
MappedArtifact identity_mapped(const Dwa& dwa) {
  return MappedArtifact{naive::identity_id_map(3, 4), terminal_automaton_from_dwa(Dwa(dwa)), {}};
}

// Cyclic DWAs included: the symbolic comparison over identity id maps.
bool equivalent(const Dwa& a, const Dwa& b) {
  // The comparison returns a difference if it finds one, so an empty result means equal languages.
  return !compare_terminal_dwas(identity_mapped(a), identity_mapped(b)).has_value();
}

// Strict structural equality: two DWAs with the same language but different state numbers count as
// different here. This is what makes it fit for testing idempotence.
bool same_dwa(const Dwa& a, const Dwa& b) {
  if (a.start_state != b.start_state || a.states.size() != b.states.size()) return false;
  for (std::size_t s = 0; s < a.states.size(); ++s) {
    const auto& x = a.states[s];
    const auto& y = b.states[s];
    if (x.final_weight.has_value() != y.final_weight.has_value()) return false;
    if (x.final_weight && !ds::weight_eq(*x.final_weight, *y.final_weight)) return false;
    if (x.transitions.size() != y.transitions.size()) return false;
    // The sizes were compared above, so advancing both iterators together cannot run j past its
    // end.
    for (auto i = x.transitions.begin(), j = y.transitions.begin(); i != x.transitions.end(); ++i, ++j) {
      if (i->first != j->first || i->second.target != j->second.target ||
          !ds::weight_eq(i->second.weight, j->second.weight)) {
        return false;
      }
    }
  }
  return true;
}

// Both steps keep the accepted (TSID, token, word) triples on any DWA; the
// normalization is idempotent and the premerge never grows the DWA.
TEST(TiExpansionSteps, KeepTheLanguageOnRandomDwas) {
  std::mt19937 rng(11);
  int merged = 0, changed = 0;
  for (int round = 0; round < 300; ++round) {
    // Even rounds may have cycles and odd rounds have none, so both kinds go through each step.
    const Dwa original = random_dwa(rng, round % 2 == 0);
    Dwa normalized = original;
    normalize_forward_domain(normalized);
    EXPECT_TRUE(equivalent(original, normalized)) << round;
    changed += !same_dwa(original, normalized);
    Dwa twice = normalized;
    normalize_forward_domain(twice);
    EXPECT_TRUE(same_dwa(normalized, twice)) << round;

    Dwa premerged = normalized;
    const std::uint64_t classes = premerge_expanded_dwa(premerged);
    // The returned number of classes is also the number of states left after the merge.
    EXPECT_EQ(classes, premerged.states.size());
    EXPECT_LE(premerged.states.size(), normalized.states.size());
    merged += premerged.states.size() < normalized.states.size();
    EXPECT_TRUE(equivalent(original, premerged)) << round;
  }
  // Without these two counts the test would also pass if neither step ever did anything on the
  // sampled DWAs.
  EXPECT_GT(merged, 0);
  EXPECT_GT(changed, 0);
}

TEST(TiExpansionSteps, ForwardDomainRestrictsWhatCannotArrive) {
  const ds::Weight a = weight_of({{0, {0, 1}}});
  const ds::Weight b = weight_of({{0, {1, 2}}, {1, {0}}});
  Dwa dwa;
  dwa.states.resize(4);
  // State 1 is entered only by this move, so its domain is a = (0, {0, 1}). Meeting b with it
  // drops token 2 and the whole of TSID 1, which leaves (0, {1}).
  set_move(dwa, 0, 5, 1, a);
  set_move(dwa, 1, 6, 2, b);               // narrowed to (0, {1})
  set_move(dwa, 1, 7, 2, weight_of({{1, {0}}}));  // meets nothing: removed
  dwa.states[2].final_weight = ds::full_weight();
  dwa.states[3].final_weight = ds::full_weight();  // unreachable: cleared
  set_move(dwa, 3, 5, 2, a);
  normalize_forward_domain(dwa);
  EXPECT_EQ(dwa.states[0].transitions.at(5).weight.identity(), a.identity());  // FULL domain: unchanged
  ASSERT_EQ(dwa.states[1].transitions.size(), 1u);
  EXPECT_TRUE(ds::weight_eq(dwa.states[1].transitions.at(6).weight, weight_of({{0, {1}}})));
  // The FULL final weight shrinks to the domain of state 2, which is what the one surviving move
  // brings in.
  EXPECT_TRUE(ds::weight_eq(*dwa.states[2].final_weight, weight_of({{0, {1}}})));
  EXPECT_FALSE(dwa.states[3].final_weight.has_value());
  EXPECT_TRUE(dwa.states[3].transitions.empty());
  // The unreachable state is emptied but not removed, so state numbers stay valid after this step.
  EXPECT_EQ(dwa.states.size(), 4u);

  // A self-loop widens its own domain until it is stable.
  Dwa loop;
  loop.states.resize(2);
  // The entry gives state 1 the domain (0, {0}), (1, {0}). The loop meets it in (0, {0}), which is
  // already there, so token 3 never enters and the final weight loses token 1 of TSID 1.
  set_move(loop, 0, 1, 1, weight_of({{0, {0}}, {1, {0}}}));
  set_move(loop, 1, 2, 1, weight_of({{0, {0, 3}}}));
  loop.states[1].final_weight = weight_of({{0, {0}}, {1, {0, 1}}});
  normalize_forward_domain(loop);
  EXPECT_TRUE(ds::weight_eq(loop.states[1].transitions.at(2).weight, weight_of({{0, {0}}})));
  EXPECT_TRUE(ds::weight_eq(*loop.states[1].final_weight, weight_of({{0, {0}}, {1, {0}}})));

  Dwa empty;
  normalize_forward_domain(empty);
  EXPECT_TRUE(empty.states.empty());
  Dwa outside;
  outside.states.resize(1);
  outside.states[0].final_weight = a;
  // A start state outside the state list leaves nothing to propagate from; the DWA is left as it
  // is, where clearing all states as unreachable would lose the final weight.
  outside.start_state = 3;
  normalize_forward_domain(outside);
  EXPECT_TRUE(outside.states[0].final_weight.has_value());
}

// A state reached by many moves takes the union of their distinct weights
// as its domain, whether the repeats are found by a scan (few moves) or by
// a hash set (many).
TEST(TiExpansionSteps, ForwardDomainOfAWideFanIn) {
  // The first and last weights are equal but built separately, so repeats by value occur as well
  // as repeats of one entry.
  const std::vector<ds::Weight> pool{weight_of({{0, {0}}}), weight_of({{0, {1}}, {1, {2}}}), weight_of({{2, {3}}}),
                                     weight_of({{0, {0}}})};
  for (const std::uint32_t fan_in : {1u, 2u, 16u, 17u, 40u}) {
    Dwa dwa;
    // State 0 fans out to states 1 to fan_in, and each of them moves on to the sink; a fan-in of
    // 40 makes 42 states.
    const std::uint32_t sink = fan_in + 1;
    dwa.states.resize(sink + 1);
    std::vector<ds::Weight> used;
    for (std::uint32_t i = 1; i <= fan_in; ++i) {
      // A FULL first move gives the middle state a FULL domain, so its move into the sink keeps
      // the pool weight unchanged.
      set_move(dwa, 0, i, i, ds::full_weight());
      const ds::Weight& w = pool[i % pool.size()];
      set_move(dwa, i, 0, sink, w);
      used.push_back(w);
    }
    // A FULL final weight is narrowed to exactly the domain of the sink, which makes that domain
    // readable from outside.
    dwa.states[sink].final_weight = ds::full_weight();
    normalize_forward_domain(dwa);
    const ds::Weight expected = ds::union_weights(std::span<const ds::Weight>(used));
    ASSERT_TRUE(dwa.states[sink].final_weight.has_value()) << fan_in;
    EXPECT_TRUE(ds::weight_eq(*dwa.states[sink].final_weight, expected)) << fan_in;
  }
}

TEST(TiExpansionSteps, PremergeJoinsEqualStatesIntoTheLowest) {
  const ds::Weight a = weight_of({{0, {0}}});
  const ds::Weight b = weight_of({{1, {2}}});
  // 1 and 3 have equal finals and equal moves into one class; 2 differs.
  Dwa dwa;
  // The expected classes are {0}, {1, 3}, {2} and {4}. State 2 shares its final weight and its
  // target with 1 and 3, and only the weight b on its move keeps it apart.
  dwa.states.resize(5);
  set_move(dwa, 0, 1, 1, a);
  set_move(dwa, 0, 2, 3, a);
  set_move(dwa, 0, 3, 2, a);
  for (std::uint32_t s : {1u, 3u}) {
    dwa.states[s].final_weight = b;
    set_move(dwa, s, 4, 4, a);
  }
  dwa.states[2].final_weight = b;
  set_move(dwa, 2, 4, 4, b);
  dwa.states[4].final_weight = ds::full_weight();
  // The premerge works in place, so the language check at the end needs a copy taken first.
  const Dwa before = dwa;
  EXPECT_EQ(premerge_expanded_dwa(dwa), 4u);
  ASSERT_EQ(dwa.states.size(), 4u);
  EXPECT_EQ(dwa.states[0].transitions.at(1).target, dwa.states[0].transitions.at(2).target);
  EXPECT_NE(dwa.states[0].transitions.at(1).target, dwa.states[0].transitions.at(3).target);
  EXPECT_TRUE(equivalent(before, dwa));

  // With no equal states the premerge must leave the DWA untouched, numbering included.
  Dwa distinct;
  distinct.states.resize(2);
  distinct.states[1].final_weight = a;
  set_move(distinct, 0, 1, 1, a);
  const Dwa copy = distinct;
  EXPECT_EQ(premerge_expanded_dwa(distinct), 2u);
  EXPECT_TRUE(same_dwa(copy, distinct));
}

// The tail of the expansion (premerge, normalization, forced
// precompaction, minimization, compaction) keeps the accepted triples read
// through the final id map, whichever settings are on; the premerge, when
// on, leaves cyclic DWAs (which minimization skips) no larger.
TEST(TiExpansionSteps, ExpandedArtifactKeepsTheLanguageUnderItsSettings) {
  using quarvel::test_support::ScopedEnv;
  // A null pointer in either of the first two fields means that the variable is unset during the
  // run.
  struct Setting {
    const char* premerge_off;
    const char* force_precompact;
    bool used_row_quotient;
  };
  // The first two settings differ only in the premerge switch, and the size comparison after the
  // loop relies on their positions 0 and 1.
  const std::vector<Setting> settings = {
      {nullptr, nullptr, false}, {"", nullptr, false}, {nullptr, "1", false}, {nullptr, "", true}};
  std::mt19937 rng(5);
  int smaller = 0;
  for (int round = 0; round < 120; ++round) {
    const Dwa original = random_dwa(rng, round % 2 == 0);
    std::vector<std::size_t> states;
    for (const Setting& s : settings) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " premerge_off=" << (s.premerge_off != nullptr)
                                        << " precompact=" << (s.force_precompact != nullptr));
      // The guards are named so that they live to the end of the iteration; unnamed temporaries
      // would be gone before the artifact is finished.
      const ScopedEnv premerge("QUARVEL_DISABLE_TI_PREMERGE",
                               s.premerge_off ? std::optional<std::string>(s.premerge_off) : std::nullopt);
      const ScopedEnv precompact("QUARVEL_FORCE_PRECOMPACT", s.force_precompact
                                                                 ? std::optional<std::string>(s.force_precompact)
                                                                 : std::nullopt);
      TiExpansionFigures figures;
      const MappedArtifact a =
          finish_expanded_artifact(original, s.used_row_quotient, naive::identity_id_map(3, 4), true, figures);
      // The result is compared together with its own id map, because compaction may have
      // renumbered TSIDs and tokens; only the original gets the identity map.
      EXPECT_FALSE(compare_terminal_dwas(identity_mapped(original), a).has_value());
      EXPECT_EQ(figures.final_tsids, a.id_map.states.class_count());
      states.push_back(a.automaton.dwa.states.size());
    }
    EXPECT_LE(states[0], states[1]);
    // At least one round must come out strictly smaller, or the premerge switch would have had no
    // visible effect.
    smaller += states[0] < states[1];
  }
  EXPECT_GT(smaller, 0);
}

TEST(TiExpansionSteps, PrecompactionSkipAndExpansionInvariants) {
  // The limit is inclusive: 64 still skips and 65 does not. With the first argument false even a
  // small count does not skip.
  EXPECT_TRUE(precompaction_skipped(true, 64));
  EXPECT_FALSE(precompaction_skipped(true, 65));
  EXPECT_FALSE(precompaction_skipped(false, 3));

  const testing::GrammarFixture g = testing::grammar_fixture(naive::PREFIX_FREE_QVEL);
  L2pBuildInputs in;
  in.lexer = &g.tokenizer->dfa();
  const MappedArtifact core = identity_mapped(Dwa{});
  // The plan claims a merge but carries neither a partition nor round witnesses. An empty core is
  // enough, since both expected stops are about the plan.
  TiPlan plan;
  plan.merged = true;
  TiExpansionFigures figures;
  // The lambda reads the plan by reference, so setting plan.active between the two calls is what
  // moves the stop on to the next check.
  const auto stop_of = [&] {
    try {
      expand_ti_core_artifact(in, plan, core, false, figures);
    } catch (const InternalStop& stop) {
      return stop.message();
    }
    return std::string("no stop");
  };
  EXPECT_EQ(stop_of(), "active TI transport must retain its partition");
  plan.active = true;
  EXPECT_EQ(stop_of(), "active TI transport must retain its transient exact round witnesses");
}

// One line per class in representative order, singletons included; a
// terminal without a name record shows None.
TEST(TiClassDump, LinesByteForByte) {
  const testing::GrammarFixture g = testing::grammar_fixture(naive::PREFIX_FREE_QVEL);
  const automata::lexer::SharedExprList& names = g.tokenizer->terminal_exprs();
  ASSERT_TRUE(names && names->size() >= 3);
  TerminalInterchangeabilityPartition partition;
  partition.classes[0] = {0, 2};
  partition.classes[1] = {1};
  // The first index past the name list, so this terminal has no record to print.
  const auto beyond = static_cast<std::uint32_t>(names->size());
  partition.classes[beyond] = {beyond};
  const auto member = [&](std::uint32_t t) {
    return std::to_string(t) + ":Some(" + automata::lexer::expr_debug((*names)[t]) + ")";
  };
  const std::vector<std::string> want = {
      "partition=p4 representative=0 members=[" + member(0) + ", " + member(2) + "]",
      "partition=p4 representative=1 members=[" + member(1) + "]",
      "partition=p4 representative=" + std::to_string(beyond) + " members=[" + std::to_string(beyond) + ":None]"};
  EXPECT_EQ(ti_class_dump_lines("p4", partition, names), want);
  ::testing::internal::CaptureStderr();
  // Expects the tag in brackets before the text and a newline after it, on standard error.
  platform::dump_line("QUARVEL_DUMP_TI_CLASSES", "ti_class", want[1]);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quarvel/dump][ti_class] " + want[1] + "\n");

  struct Case {
    std::optional<std::string> value;
    bool wanted;
  };
  // The value has to equal 1 or the partition's label exactly; a space before or after it is not
  // trimmed, and another label such as p5 does not match.
  for (const Case& c : std::vector<Case>{{std::nullopt, false}, {"1", true}, {"p4", true}, {"1 ", false},
                                         {"p5", false}, {"", false}, {" p4", false}}) {
    EXPECT_EQ(ti_class_dump_wanted(c.value, "p4"), c.wanted) << (c.value ? *c.value : "(unset)");
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
