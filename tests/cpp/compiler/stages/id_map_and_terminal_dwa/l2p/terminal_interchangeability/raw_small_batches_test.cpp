#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/raw_small_batches.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/scoped_env.hpp"
#include "batch_test_support.hpp"
#include "copies_lexers.hpp"
#include "keyword_fixture.hpp"
#include "symmetric_lexers.hpp"
#include "ti_fixtures.hpp"
#include "witness_walk.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using test_support::ScopedEnv;
using ti_test::context_of;
using ti_test::CopySpec;
using ti_test::Classes;
using ti_test::expect_sound_records;
using ti_test::Groups;
using ti_test::merged_classes;
using RawRun = ti_test::PhaseRun;

RawRun run_raw(TiCharacterization ch, const Groups& groups, std::uint64_t limit, bool* table_wanted = nullptr) {
  RawRun run(ch.terminal_count());
  run.leftover =
      run_raw_small_cone_batches(ch, groups, limit, run.partition, run.witnesses, run.stats, false, table_wanted);
  return run;
}

TEST(TiRawSmallBatches, BatchesOfHandMadeCopies) {
  const struct {
    const char* what;
    std::uint32_t terminals;
    std::vector<CopySpec> copies;
    std::vector<std::uint32_t> start_finals;
    Groups groups;
    std::uint64_t limit;
    Classes classes;
    Groups leftover;
  } cases[] = {
      {"two copies merge", 2, {{1, {0}}, {1, {1}}}, {}, {{0, 1}}, 8, {{0, {0, 1}}}, {}},
      {"limit 0", 2, {{1, {0}}, {1, {1}}}, {}, {{0, 1}}, 0, {}, {{0, 1}}},
      {"cone above the limit", 2, {{2, {0}}, {2, {1}}}, {}, {{0, 1}}, 1, {}, {{0, 1}}},
      {"cone at the limit", 2, {{2, {0}}, {2, {1}}}, {}, {{0, 1}}, 2, {{0, {0, 1}}}, {}},
      {"equal cones stay apart", 2, {{1, {0, 1}}}, {}, {{0, 1}}, 8, {}, {{0, 1}}},
      {"empty cones stay apart", 4, {{1, {0}}}, {2, 3}, {{2, 3}}, 8, {}, {{2, 3}}},
      {"cone sizes never meet", 2, {{1, {0}}, {2, {1}}}, {}, {{0, 1}}, 8, {}, {{0, 1}}},
      // 0 also ends 3, so 1 founds a second batch, which 2 joins; 0 is left
      // alone, too few for a leftover group.
      {"the second founder", 4, {{1, {0, 3}}, {1, {1}}, {1, {2}}}, {}, {{0, 1, 2}}, 8, {{1, {1, 2}}}, {}},
      // 2's cone passes the limit; 3 ends 4 beside itself and finds no
      // partner: both are left over, after the batch {0, 1}.
      {"leftovers of one group",
       5,
       {{1, {0}}, {1, {1}}, {3, {2}}, {1, {3, 4}}},
       {},
       {{0, 1, 2, 3}},
       2,
       {{0, {0, 1}}},
       {{2, 3}}},
      {"groups keep their order",
       6,
       {{1, {0}}, {1, {1}}, {1, {2}}, {2, {3}}, {1, {4}}, {2, {5}}},
       {},
       {{3, 4, 5}, {0, 1, 2}},
       8,
       {{0, {0, 1, 2}}, {3, {3, 5}}},
       {}},
      {"unmatched founders of two groups", 4, {{1, {0}}, {2, {1}}, {1, {2}}, {2, {3}}}, {}, {{0, 1}, {2, 3}}, 8, {},
       {{0, 1}, {2, 3}}},
  };
  for (const auto& c : cases) {
    const TiContext context = context_of(ti_test::copies_lexer(c.terminals, c.copies, c.start_finals), "z");
    const TiCharacterization ch = ti_test::fully_active(context);
    const RawRun run = run_raw(ch, c.groups, c.limit);
    EXPECT_EQ(merged_classes(run.partition), c.classes) << c.what;
    EXPECT_EQ(run.leftover, c.leftover) << c.what;
    expect_sound_records(ch, run, c.what);
  }
}

// Over configurations that are raw states the witness is a table that
// exchanges exactly the matched chain states.
TEST(TiRawSmallBatches, TableWitnessExchangesTheMatchedStates) {
  const std::vector<CopySpec> copies{{2, {0}}, {1, {2}}, {2, {1}}};
  const TiContext context = context_of(ti_test::copies_lexer(3, copies), "z");
  const TiCharacterization ch = ti_test::fully_active(context);
  const RawRun run = run_raw(ch, {{0, 1, 2}}, 8);
  ASSERT_EQ(merged_classes(run.partition), (Classes{{0, {0, 1}}}));
  const ScannerCoordinateMap& map = *run.witnesses.at({0, 1}).map;
  ASSERT_TRUE(std::holds_alternative<DirectCoordinates>(map.kind));
  const std::uint32_t a = ti_test::copy_entry(copies, 0), b = ti_test::copy_entry(copies, 2);
  std::vector<std::uint32_t> expected(context.topology->discovery_states);
  for (std::uint32_t s = 0; s < expected.size(); ++s) expected[s] = s;
  std::swap(expected[a], expected[b]);
  std::swap(expected[a + 1], expected[b + 1]);
  EXPECT_EQ(*std::get<DirectCoordinates>(map.kind).table, expected);
}

// Founders whose copies were left as they are take their partners, and
// every witness, in raw coordinates over the relevant powerset too, passes
// the walk.
// Trial `trial` of the symmetric lexers (3 to 5 terminals, some copies
// mutated, some with epsilon moves), every terminal in one group.
struct SymmetricTrial {
  TiContext context;
  TiCharacterization ch;
  TerminalGroup group;
};
SymmetricTrial symmetric_trial(std::mt19937& rng, int trial) {
  const std::uint32_t k = 2 + trial % 3;
  const ti_test::SymmetricLexer sym = ti_test::symmetric_lexer(rng, k, trial % 3 == 1, trial % 4 >= 2);
  SymmetricTrial out{context_of(sym.lexer, "ab"), {}, TerminalGroup(k + 1)};
  out.ch = ti_test::fully_active(out.context);
  for (std::uint32_t t = 0; t <= k; ++t) out.group[t] = t;
  return out;
}

TEST(TiRawSmallBatches, WitnessOracleOnSymmetricLexers) {
  std::mt19937 rng(2203);
  int merged = 0, powerset_merged = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const SymmetricTrial t = symmetric_trial(rng, trial);
    const TiContext& context = t.context;
    const TiCharacterization& ch = t.ch;
    const RawRun run = run_raw(ch, {t.group}, 64);
    expect_sound_records(ch, run, "trial " + std::to_string(trial));
    if (run.witnesses.empty()) continue;
    ++merged;
    if (context.topology->raw_to_config) {
      ++powerset_merged;
      for (const auto& [key, witness] : run.witnesses) {
        EXPECT_TRUE(std::holds_alternative<QuotientCoordinates>(witness.map->kind)) << trial;
      }
    }
  }
  std::cerr << "TALLY " << merged << " " << powerset_merged << "\n";
  EXPECT_GT(merged, 130);
  EXPECT_GT(powerset_merged, 40);
}

// A phase told that the previous round built its table builds its own
// before the first walk and finds what the walking phase finds (whose first
// tests walk); it says it built one, so the round after it does the same.
TEST(TiRawSmallBatches, ATableBuiltFirstFindsWhatTheWalksFind) {
  std::mt19937 rng(2203);
  int tabled_phases = 0, merged = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const SymmetricTrial t = symmetric_trial(rng, trial);
    const TiCharacterization& ch = t.ch;
    bool walked_built = true, wanted = true;
    const RawRun walked = run_raw(ch, {t.group}, 64, &walked_built);
    const RawRun tabled = run_raw(ch, {t.group}, 64, &wanted);
    EXPECT_TRUE(wanted || !walked_built) << trial;  // a phase that tests anything builds the table first
    EXPECT_EQ(merged_classes(tabled.partition), merged_classes(walked.partition)) << trial;
    EXPECT_EQ(tabled.leftover, walked.leftover) << trial;
    expect_sound_records(ch, tabled, "trial " + std::to_string(trial));
    tabled_phases += wanted ? 1 : 0;
    merged += walked.witnesses.empty() ? 0 : 1;
  }
  EXPECT_GT(tabled_phases, 40);
  EXPECT_GT(merged, 130);
}

// Every keyword of the keyword partition joins the first in one batch.
TEST(TiRawSmallBatches, KeywordsMergeInOneBatch) {
  const ti_test::KeywordGrammar g = ti_test::keyword_grammar(ti_test::colour_words());
  const TiContext context = context_of(g.lexer(), ti_test::KEYWORD_BYTES);
  const TiCharacterization ch = ti_test::fully_active(context);
  const RawRun run = run_raw(ch, {g.keywords}, DEFAULT_TI_RAW_SMALL_CONE_MAX_STATES);
  EXPECT_EQ(merged_classes(run.partition), (Classes{{g.keywords.front(), g.keywords}}));
  EXPECT_TRUE(run.leftover.empty());
  expect_sound_records(ch, run, "keywords");
}

TEST(TiRawSmallBatches, SettingsAndStops) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t limit;
  } limits[] = {{std::nullopt, 8}, {"0", 0}, {" +3 ", 3}, {"", 8}, {"+", 8}, {"-1", 8}, {"2x", 8},
                {"99999999999999999999", 8}};
  for (const auto& c : limits) {
    const ScopedEnv env("QUARVEL_TI_RAW_SMALL_CONE_MAX_STATES", c.value);
    EXPECT_EQ(ti_raw_small_cone_max_states(), c.limit) << c.value.value_or("unset");
  }
  for (const auto& [value, disabled] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"", true}, {"0", true}}) {
    const ScopedEnv env("QUARVEL_DISABLE_TI_RAW_SMALL_BATCH", value);
    EXPECT_EQ(ti_raw_small_batch_disabled(), disabled);
  }
  // A founder missing from the working partition is a broken invariant.
  const TiContext context = context_of(ti_test::copies_lexer(2, {{1, {0}}, {1, {1}}}), "z");
  TiCharacterization ch = ti_test::fully_active(context);
  TerminalInterchangeabilityPartition empty;
  TransportWitnessMap witnesses;
  TiRoundStatistics stats;
  EXPECT_EQ(ti_test::stop_message(
                [&] { run_raw_small_cone_batches(ch, Groups{{0, 1}}, 8, empty, witnesses, stats, false); }),
            "raw TI batch representative must remain present");
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
