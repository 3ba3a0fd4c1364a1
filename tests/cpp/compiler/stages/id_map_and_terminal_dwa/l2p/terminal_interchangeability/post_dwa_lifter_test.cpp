/*
 * Checks the lifter that carries weights from ordinary classes back to final TSIDs, once per
 * transport mode. A mode maps a final TSID's raw state to another state, whose ordinary class
 * tells which tokens of the weight the TSID gets. The lifter stores a base lift along runs of
 * equal class and, per mode, only the TSIDs whose class deviates from it. The tests trace a small
 * setup by hand, compare random setups with the definition pair by pair, and cover mode sets,
 * narrowing, start transitions and setups that must stop.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/post_dwa_lifter.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "../l2p_naive_model.hpp"
#include "compiler/stages/equiv_types/state_partition.hpp"
#include "ds/weight_intersection.hpp"
#include "support/scoped_env.hpp"
#include "ti_fixtures.hpp"
#include "transport_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using naive::weight_of;
using ti_test::table_of;
using ti_test::stop_message;

using Pairs = std::set<std::pair<std::uint32_t, std::uint32_t>>;  // (TSID, token)

// Spells a weight out as (TSID, token) pairs so that lifts can be compared with plain sets. Pairs
// beyond the two bounds are not seen, and a FULL weight yields the whole rectangle without a look
// at its token set.
Pairs pairs_of(const ds::Weight& w, std::uint32_t tsids, std::uint32_t tokens) {
  Pairs out;
  for (std::uint32_t t = 0; t < tsids; ++t) {
    const ds::TokenSet set = ds::weight_token_set_at(w, t);
    for (std::uint32_t k = 0; k < tokens; ++k)
      if (ds::weight_is_full(w) || set->contains(k)) out.emplace(t, k);
  }
  return out;
}

// The reverse of pairs_of for finite weights. The set is ordered by TSID first, so pairs of one
// TSID are adjacent and comparing with the last entry is enough: (0, 1), (0, 2), (2, 3) become 0:
// {1, 2} and 2: {3}.
ds::Weight weight_of_pairs(const Pairs& pairs) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> entries;
  for (const auto& [t, k] : pairs) {
    if (entries.empty() || entries.back().first != t) entries.emplace_back(t, std::vector<std::uint32_t>{});
    entries.back().second.push_back(k);
  }
  return weight_of(std::move(entries));
}

// Builds a mode from a plain table, where entry s is the state that s is read as. The pair says
// that the mode reconstructs member from representative 0.
TransportMode lifter_table_mode(std::vector<std::uint32_t> table, std::uint32_t member) {
  return {ScannerCoordinateMap{DirectCoordinates{table_of(std::move(table))}}, std::make_pair(0u, member)};
}

// Builds a mode that reads state s in steps: class_of gives its source class, an override may
// replace that class, and output gives the state for the result. With identity tables and the
// override (1, 2), state 1 is read as state 2 and the others as themselves.
TransportMode quotient_mode(const CoordinateTable& class_of, const CoordinateTable& output,
                            std::vector<std::pair<std::uint32_t, std::uint32_t>> overrides, std::uint32_t member) {
  QuotientCoordinates q{class_of->size(), class_of, output,
                        std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint32_t>>>(std::move(overrides))};
  return {ScannerCoordinateMap{q}, std::make_pair(0u, member)};
}

// Raw states 0..4 in ordinary classes 0, 0, 1, 2 and none; the final TSIDs
// are the raw states. Mode 1 swaps 1 with 2 and 3 with 4; modes 2 to 4
// share one quotient's tables and differ by their overrides (4's keeps
// every class).
struct SmallSetup {
  // Indexed by raw state. State 4 has no class, which the lifter reports as -1.
  std::vector<std::uint32_t> classes{0, 0, 1, 2, NO_CLASS};
  std::vector<std::uint32_t> sources{0, 1, 2, 3, 4};
  std::vector<TransportMode> modes;
  SmallSetup() {
    // One shared table serves the three quotient modes as both class and output table, so they
    // differ in nothing but overrides and member.
    const CoordinateTable identity = table_of({0, 1, 2, 3, 4});
    modes = {ordinary_transport_mode(5), lifter_table_mode({0, 2, 1, 4, 3}, 1), quotient_mode(identity, identity, {{1, 2}}, 2),
             quotient_mode(identity, identity, {{2, 0}}, 3), quotient_mode(identity, identity, {{0, 1}}, 4)};
  }
  // Builds a lifter over all five modes that is set up only for those in serve.
  TiPostDwaLifter lifter(std::vector<std::uint32_t> serve = {0, 1, 2, 3, 4}) const {
    return build_ti_post_dwa_lifter(classes, sources, modes, serve);
  }
};

// Follows the setup from classes to runs and deviations. The figures printed agree with the lists
// below: modes 1, 2 and 3 deviate at 4, 1 and 1 TSIDs, which makes 6 in total and 4 at most.
TEST(TiPostDwaLifter, SetupClassesRunsDeviationsAndProfileLines) {
  const SmallSetup setup;
  const quarvel::test_support::ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "");
  ::testing::internal::CaptureStderr();
  const TiPostDwaLifter lifter = setup.lifter();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quarvel/profile][ti_post_dwa_lifter_setup] final_sources=5 coordinate_runs=3\n"
            "[quarvel/profile][ti_post_dwa_lifter] final_tsids=5 coordinate_runs=3 active_modes=5 nonempty_modes=3 "
            "total_deviations=6 max_deviations=4\n");
  EXPECT_EQ(lifter.final_classes, (std::vector<std::int32_t>{0, 0, 1, 2, -1}));
  // TSIDs 0 and 1 share a run, 2 and 3 have one each, and TSID 4 has no class and so no run. The
  // checks that follow index the runs, hence the ASSERT.
  ASSERT_EQ(lifter.coordinate_runs.size(), 3u);
  // The end of a run is inclusive: the run of class 0 covers TSIDs 0 and 1.
  EXPECT_EQ(lifter.coordinate_runs[0].end, 1u);
  EXPECT_EQ(lifter.coordinate_runs[2].klass, 2);
  const auto deviations = [&](std::uint32_t k) {
    std::vector<std::pair<std::uint32_t, std::int32_t>> out;
    for (const ModeDeviation& d : lifter.mode_deviations[k]) out.emplace_back(d.tsid, d.klass);
    return out;
  };
  using List = std::vector<std::pair<std::uint32_t, std::int32_t>>;
  EXPECT_EQ(deviations(0), List{});
  // Mode 1 reads TSID 1 as state 2 (class 1), 2 as 1 (class 0), 3 as 4 (no class) and 4 as 3
  // (class 2). TSID 0 keeps its class and is not listed.
  EXPECT_EQ(deviations(1), (List{{1, 1}, {2, 0}, {3, -1}, {4, 2}}));
  EXPECT_EQ(deviations(2), (List{{1, 1}}));
  EXPECT_EQ(deviations(3), (List{{2, 0}}));
  // The override reads TSID 0 as state 1, but both are in class 0, so nothing deviates.
  EXPECT_EQ(deviations(4), List{});

  // No final TSIDs at all.
  ::testing::internal::CaptureStderr();
  const TiPostDwaLifter none = build_ti_post_dwa_lifter(setup.classes, {}, setup.modes, std::vector<std::uint32_t>{0, 1});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quarvel/profile][ti_post_dwa_lifter_setup] final_sources=0 coordinate_runs=0\n"
            "[quarvel/profile][ti_post_dwa_lifter] final_tsids=0 coordinate_runs=0 active_modes=2 nonempty_modes=0 "
            "total_deviations=0 max_deviations=0\n");
}

// Lifts of the FULL and the empty weight, of a TSID without class (-1) and
// of a deviation into class -1, per mode.
TEST(TiPostDwaLifter, LiftsOfFullEmptyAndClassMinusOne) {
  const SmallSetup setup;
  TiPostDwaLifter lifter = setup.lifter();
  // The keys here are ordinary classes, while those of the lifted weights below are final TSIDs.
  const ds::Weight w = weight_of({{0, {1, 2}}, {1, {3}}, {2, {4}}});
  struct Case {
    std::uint32_t mode;
    ds::Weight want;
  };
  // TSIDs 0 and 1 both read class 0 and TSID 4 reads nothing. Mode 4 shares this result with mode
  // 0 because it has no deviations.
  const ds::Weight base = weight_of({{0, {1, 2}}, {1, {1, 2}}, {2, {3}}, {3, {4}}});
  const std::vector<Case> cases = {
      {0, base},
      {1, weight_of({{0, {1, 2}}, {1, {3}}, {2, {1, 2}}, {4, {4}}})},  // TSID 3 reads class -1
      {2, weight_of({{0, {1, 2}}, {1, {3}}, {2, {3}}, {3, {4}}})},
      {3, weight_of({{0, {1, 2}}, {1, {1, 2}}, {2, {1, 2}}, {3, {4}}})},
      {4, base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_TRUE(ds::weight_eq(lift_mode_weight(lifter, w, c.mode), c.want));
    // FULL stays FULL, even though TSID 4 has no class to read from.
    EXPECT_EQ(lift_mode_weight(lifter, ds::full_weight(), c.mode), ds::full_weight());
    EXPECT_TRUE(ds::weight_is_empty(lift_mode_weight(lifter, ds::empty_weight(), c.mode)));
  }
  // A mode without deviations lifts to the base lift's own record.
  EXPECT_EQ(lift_mode_weight(lifter, w, 4), lift_base_weight(lifter, w));
  EXPECT_EQ(lift_base_weight(lifter, ds::full_weight()), ds::full_weight());
  const ds::Weight entry = weight_of({{1, {1, 3}}, {2, {3}}});
  // Lifting FULL leaves the entry as the only limit, so the entry itself comes back. The two mode
  // entries split it without overlap.
  EXPECT_EQ(lift_group_weight(lifter, ds::full_weight(), 0, std::vector<std::uint32_t>{1, 2},
                              std::vector<ds::Weight>{weight_of({{1, {1, 3}}}), weight_of({{2, {3}}})}, entry),
            entry);
  EXPECT_TRUE(ds::weight_is_empty(lift_group_weight(lifter, ds::empty_weight(), 0, std::vector<std::uint32_t>{1, 2},
                                                    std::vector<ds::Weight>{entry, entry}, entry)));
}

// Each pair is read through the mode whose entry holds it. At TSID 2 mode 1
// reads class 0 ({1, 2}), mode 2 the ordinary class 1 ({3}); the pair
// (2, 3) entered through mode 1 and (2, 1) through mode 2, so neither
// reading admits its own pair. Uniting the readings before the entries
// would admit both.
TEST(TiPostDwaLifter, ModeSetLiftReadsEachPairThroughItsOwnMode) {
  const SmallSetup setup;
  TiPostDwaLifter lifter = setup.lifter();
  const ds::Weight w = weight_of({{0, {1, 2}}, {1, {3}}, {2, {4}}});
  // The entries are listed in the order of the modes, so entries[0] belongs to mode 1 and
  // entries[1] to mode 2.
  const std::vector<std::uint32_t> modes{1, 2};
  const std::vector<ds::Weight> entries{weight_of({{0, {1}}, {2, {3}}}), weight_of({{1, {3}}, {2, {1}}, {3, {4}}})};
  const ds::Weight entry = ds::union_weights(std::span<const ds::Weight>(entries));
  const ds::Weight lifted = lift_group_weight(lifter, w, 7, modes, entries, entry);
  // Mode 1 admits (0, 1), and mode 2 admits (1, 3) and (3, 4). TSID 2 drops out altogether.
  EXPECT_TRUE(ds::weight_eq(lifted, weight_of({{0, {1}}, {1, {3}}, {3, {4}}})));
  const ds::Weight united = ds::intersect_weights(
      ds::union_two_weights(lift_mode_weight(lifter, w, 1), lift_mode_weight(lifter, w, 2)), entry);
  // The wrong order, for contrast: at TSID 2 the united readings are {1, 2, 3}, which lets both 1
  // and 3 of the entry through.
  EXPECT_TRUE(ds::weight_eq(united, weight_of({{0, {1}}, {1, {3}}, {2, {1, 3}}, {3, {4}}})));
  // Memoized by (weight, mode set, entry): the same record, one plan.
  EXPECT_EQ(lift_group_weight(lifter, w, 7, modes, entries, entry), lifted);
  const TiPostDwaLifterFigures figures = post_dwa_lifter_figures(lifter);
  EXPECT_EQ(figures.group_lifts, 1u);
  EXPECT_EQ(figures.coordinate_plans, 1u);
  // One mode: that mode's reading within its entry, not memoized as a set.
  EXPECT_TRUE(ds::weight_eq(lift_group_weight(lifter, w, 8, std::vector<std::uint32_t>{3},
                                              std::vector<ds::Weight>{entry}, entry),
                            ds::intersect_weights(lift_mode_weight(lifter, w, 3), entry)));
  // Still 1 after the call with a single mode, which needs no memo for a set.
  EXPECT_EQ(post_dwa_lifter_figures(lifter).group_lifts, 1u);
}

// Random setups: deviations and lifts against the definition, with modes
// of the quotient form that share tables (the fast path, agreeing with the
// ordinary classes or not), table modes and compositions.
TEST(TiPostDwaLifter, LiftsMatchTheDefinitionOnRandomSetups) {
  // A fixed seed, so a failing round can be found again by its number in the trace.
  std::mt19937 rng(17);
  int deviating = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t raw = 3 + rng() % 8, ordinary = 1 + rng() % 4, tokens = 4;
    std::vector<std::uint32_t> classes(raw);
    // About one state in five gets no class, so that reads into class -1 occur as well.
    for (std::uint32_t& c : classes) c = rng() % 5 == 0 ? NO_CLASS : rng() % ordinary;
    // Final sources ordered by class, as the driver's reordering leaves them.
    std::vector<std::uint32_t> sources;
    for (std::uint32_t s = 0; s < raw; ++s)
      if (rng() % 4) sources.push_back(s);
    // The build stops when classes decrease along the final TSIDs, so the kept states must be
    // sorted before they become sources.
    std::stable_sort(sources.begin(), sources.end(), [&](std::uint32_t a, std::uint32_t b) { return classes[a] < classes[b]; });
    const auto tsids = static_cast<std::uint32_t>(sources.size());
    const auto random_table = [&](std::uint32_t size, std::uint32_t range) {
      std::vector<std::uint32_t> t(size);
      for (std::uint32_t& v : t) v = rng() % range;
      return table_of(std::move(t));
    };
    // Even rounds: source classes within the ordinary classes, whose tables
    // alone keep every class (the deviations come from the overrides only);
    // odd rounds: random tables.
    const bool agreeing = round % 2 == 0;
    // The extra raw classes leave room for one source class of its own, ordinary + s, for each
    // state s without an ordinary class.
    const std::uint32_t source_classes = agreeing ? ordinary + raw : 1 + rng() % raw;
    std::vector<std::uint32_t> source_of(raw);
    for (std::uint32_t s = 0; s < raw; ++s) {
      source_of[s] = !agreeing ? rng() % source_classes : classes[s] == NO_CLASS ? ordinary + s : classes[s];
    }
    const CoordinateTable class_of = table_of(source_of);
    std::vector<std::uint32_t> output(source_classes);
    for (std::uint32_t c = 0; c < source_classes; ++c) {
      std::uint32_t s = 0;
      while (s < raw && source_of[s] != c) ++s;
      // In agreeing rounds a source class gives back its first state, so with classes 0, 1, 0
      // state 2 is read as state 0 and keeps class 0. A source class that holds no state is
      // reached only through an override and may output any state.
      output[c] = s < raw && agreeing ? s : rng() % raw;
    }
    const CoordinateTable outputs = table_of(output);
    std::vector<TransportMode> modes{ordinary_transport_mode(raw)};
    const std::uint32_t count = 1 + rng() % 5;
    for (std::uint32_t k = 1; k <= count; ++k) {
      const std::uint32_t kind = rng() % 3;
      if (kind == 0) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> overrides;
        // Overrides are listed by ascending source class, at most one per class; one may also map
        // a class to itself.
        for (std::uint32_t c = 0; c < source_classes; ++c)
          if (rng() % 3 == 0) overrides.emplace_back(c, rng() % source_classes);
        modes.push_back(quotient_mode(class_of, outputs, std::move(overrides), k));
      } else if (kind == 1) {
        modes.push_back({ScannerCoordinateMap{DirectCoordinates{random_table(raw, raw)}}, std::make_pair(0u, k)});
      } else {
        // The two tables are drawn in separate statements, which fixes the order of the random
        // draws.
        const auto inner = std::make_shared<const ScannerCoordinateMap>(ScannerCoordinateMap{DirectCoordinates{random_table(raw, raw)}});
        const auto outer = std::make_shared<const ScannerCoordinateMap>(ScannerCoordinateMap{DirectCoordinates{random_table(raw, raw)}});
        modes.push_back({*compose_scanner_coordinates(outer, inner), std::make_pair(0u, k)});
      }
    }
    std::vector<std::uint32_t> serve{0};
    for (std::uint32_t k = 1; k <= count; ++k) serve.push_back(k);
    TiPostDwaLifter lifter = build_ti_post_dwa_lifter(classes, sources, modes, serve);

    // The class of a raw state in the lifter's signed form, with -1 for a state without a class or
    // outside the table.
    const auto class_at = [&](std::uint32_t state) -> std::int32_t {
      return state < raw && classes[state] != NO_CLASS ? static_cast<std::int32_t>(classes[state]) : -1;
    };
    Pairs source_pairs;
    for (std::uint32_t c = 0; c < ordinary; ++c)
      for (std::uint32_t k = 0; k < tokens; ++k)
        if (rng() % 2) source_pairs.emplace(c, k);
    const ds::Weight w = weight_of_pairs(source_pairs);
    // The reading of mode k at final TSID t.
    const auto reading = [&](std::uint32_t k, std::uint32_t t) {
      return class_at(map_scanner_coordinate(modes[k].map, sources[t]));
    };
    std::vector<Pairs> readings(modes.size());
    for (std::uint32_t k = 0; k < modes.size(); ++k) {
      std::vector<std::pair<std::uint32_t, std::int32_t>> want, got;
      for (std::uint32_t t = 0; t < tsids; ++t) {
        const std::int32_t c = reading(k, t);
        // Only differences from the ordinary class count as deviations. They are collected by
        // ascending TSID and compared as lists, so the order of the lifter's deviations is checked
        // too.
        if (c != lifter.final_classes[t]) want.emplace_back(t, c);
        for (std::uint32_t tok = 0; tok < tokens; ++tok)
          if (c >= 0 && source_pairs.contains({static_cast<std::uint32_t>(c), tok})) readings[k].emplace(t, tok);
      }
      for (const ModeDeviation& d : lifter.mode_deviations[k]) got.emplace_back(d.tsid, d.klass);
      EXPECT_EQ(got, want) << "mode " << k;
      // Adds 1 for a mode with at least one deviation, however many it has.
      deviating += !want.empty();
      EXPECT_EQ(pairs_of(lift_mode_weight(lifter, w, k), tsids, tokens), readings[k]) << "mode " << k;
    }
    // A mode set over all modes with disjoint random entries.
    std::vector<Pairs> entry_pairs(modes.size());
    Pairs all;
    for (std::uint32_t t = 0; t < tsids; ++t) {
      for (std::uint32_t tok = 0; tok < tokens; ++tok) {
        // One value more than there are modes: the last leaves the pair out of all entries. As a
        // pair has at most one owner, the entries stay disjoint.
        const std::uint32_t owner = rng() % (modes.size() + 1);
        if (owner == modes.size()) continue;
        entry_pairs[owner].emplace(t, tok);
        all.emplace(t, tok);
      }
    }
    std::vector<ds::Weight> entries;
    Pairs want;
    for (std::uint32_t k = 0; k < modes.size(); ++k) {
      entries.push_back(weight_of_pairs(entry_pairs[k]));
      // A pair survives only if the mode that owns it reads it; a reading through another mode
      // does not help.
      for (const auto& pair : entry_pairs[k])
        if (readings[k].contains(pair)) want.insert(pair);
    }
    const ds::Weight lifted = lift_group_weight(lifter, w, 0, serve, entries, weight_of_pairs(all));
    EXPECT_EQ(pairs_of(lifted, tsids, tokens), want);
  }
  // Makes sure that the random setups exercise deviations and not just the base lift.
  EXPECT_GT(deviating, 100);
}

TEST(TiPostDwaLifter, BrokenSetupsStop) {
  const SmallSetup setup;
  // State 2 has class 1 and state 0 has class 0, so the classes fall at TSID 1.
  EXPECT_EQ(stop_message([&] { build_ti_post_dwa_lifter(setup.classes, std::vector<std::uint32_t>{2, 0}, setup.modes,
                                                        std::vector<std::uint32_t>{0}); }),
            "TI post-DWA lift needs coordinate-run classes that never decrease along the final TSIDs: final TSID 1 "
            "has class 0 after class 1");
  // Set up for modes 0 and 2 of five. Mode 3 exists but was not served, while 9 lies outside the
  // modes, and the two stop with different messages.
  TiPostDwaLifter lifter = setup.lifter({0, 2});
  const ds::Weight w = weight_of({{0, {1}}});
  EXPECT_EQ(stop_message([&] { lift_mode_weight(lifter, w, 3); }),
            "TI post-DWA lifter was not set up for transport mode 3");
  EXPECT_EQ(stop_message([&] { lift_mode_weight(lifter, w, 9); }), "index out of bounds: the len is 5 but the index is 9");
  // A mode set without modes has no plan to lift by.
  EXPECT_EQ(stop_message([&] {
              lift_group_weight(lifter, w, 0, std::vector<std::uint32_t>{}, std::vector<ds::Weight>{}, w);
            }),
            "prepared group coordinate plan must be retained");
}

// Narrowed to a subset after lifting through every mode, a lifter lifts
// as one built for the subset, refuses the modes it dropped and prints the
// lines such a build prints.
TEST(TiPostDwaLifter, KeptModesLiftAsALifterBuiltForThem) {
  const SmallSetup setup;
  const std::vector<std::uint32_t> kept{0, 1, 3};
  const std::vector<ds::Weight> weights = {weight_of({{0, {1, 2}}, {1, {3}}, {2, {4}}}), weight_of({{1, {1}}, {3, {2, 4}}})};
  TiPostDwaLifter narrowed = setup.lifter();
  for (const ds::Weight& w : weights) {
    // Lifts through all modes before narrowing, so that results kept from the wider setup would
    // show up in the comparison below.
    for (std::uint32_t mode = 0; mode < setup.modes.size(); ++mode) lift_mode_weight(narrowed, w, mode);
  }
  const quarvel::test_support::ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "");
  ::testing::internal::CaptureStderr();
  TiPostDwaLifter built = setup.lifter(kept);
  const std::string built_lines = ::testing::internal::GetCapturedStderr();
  // This lifter was built before the variable was set above, so the flag is switched on by hand to
  // make the narrowing print its lines.
  narrowed.timing = true;
  ::testing::internal::CaptureStderr();
  keep_served_modes(narrowed, kept);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), built_lines);
  for (const ds::Weight& w : weights) {
    for (const std::uint32_t mode : kept) {
      SCOPED_TRACE(mode);
      // Compared by content, since the two lifters produce their weights separately.
      EXPECT_TRUE(ds::weight_eq(lift_mode_weight(narrowed, w, mode), lift_mode_weight(built, w, mode)));
    }
  }
  // Modes 2 and 4 worked before the narrowing and must now be refused, even for a weight already
  // lifted through them.
  for (const std::uint32_t dropped : {2u, 4u}) {
    EXPECT_EQ(stop_message([&] { lift_mode_weight(narrowed, weights[0], dropped); }),
              "TI post-DWA lifter was not set up for transport mode " + std::to_string(dropped));
  }
}

// The start filter keeps mode 0 and the member modes whose start
// transition lifts to something; both start steps check the modes.
TEST(TiPostDwaLifter, StartFilterAndStartLifts) {
  // Not const, because the last checks break single modes after the lifter has been built.
  SmallSetup setup;
  automata::DwaState start;
  // Representative 0 admits token 3 at ordinary class 1 only; mode 3 reads
  // class 0 at TSID 2, the one TSID of class 1, so its lift is empty.
  start.transitions[0] = {5, weight_of({{1, {3}}})};
  TiPostDwaLifter lifter = setup.lifter();
  const std::vector<std::uint32_t> all{0, 1, 2, 3, 4};
  // Token 3 survives at TSID 1 in mode 1, at TSIDs 1 and 2 in mode 2 and at TSID 2 in mode 4. Only
  // mode 3 ends up empty and is dropped.
  EXPECT_EQ(keep_active_member_modes(all, setup.modes, start, lifter), (std::vector<std::uint32_t>{0, 1, 2, 4}));
  const std::vector<MemberStartLift> lifts =
      collect_member_start_lifts(std::vector<std::uint32_t>{1, 3}, setup.modes, start, lifter);
  ASSERT_EQ(lifts.size(), 2u);
  EXPECT_EQ(lifts[0].mode, 1u);
  // The target is that of the representative's start transition; only the weight is lifted.
  EXPECT_EQ(lifts[0].target, 5u);
  EXPECT_TRUE(ds::weight_eq(lifts[0].weight, weight_of({{1, {3}}})));
  // Collecting does not filter: mode 3 keeps its place in the result with an empty weight.
  EXPECT_TRUE(ds::weight_is_empty(lifts[1].weight));

  setup.modes[2].reconstructs.reset();
  EXPECT_EQ(stop_message([&] { keep_active_member_modes(all, setup.modes, start, lifter); }),
            "non-ordinary TI transport mode must reconstruct one member");
  // Names representative 6, for which the start state has no transition, so there is no weight to
  // lift for the member.
  setup.modes[2].reconstructs = std::make_pair(6u, 2u);
  EXPECT_EQ(stop_message([&] { collect_member_start_lifts(std::vector<std::uint32_t>{2}, setup.modes, start, lifter); }),
            "active TI member mode must have its representative start edge");
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
