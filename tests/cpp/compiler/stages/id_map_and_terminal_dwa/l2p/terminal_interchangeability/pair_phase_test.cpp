/*
 * Checks that terminals are merged only where a witness map certifies the exchange, and that a
 * round's counters match what it did. A small hand-made or generated lexer becomes a context, the
 * context gives a characterization, and the certification under test writes partition, witnesses
 * and statistics into one set of round records. The helpers then walk each merged pair again,
 * apart from the code that accepted it. The caches live in the context: a test that wants a cold
 * start builds a new one, and a test that wants cached passes keeps it for a second run.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/pair_phase.hpp"

#include <gtest/gtest.h>

#include <random>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/pair_pool.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_refinement.hpp"
#include "support/scoped_env.hpp"

#include "keyword_fixture.hpp"
#include "symmetric_lexers.hpp"
#include "ti_fixtures.hpp"
#include "witness_walk.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using test_support::ScopedEnv;
using ti_test::context_of;
using ti_test::lexer_of;
using ti_test::stop_message;
using ti_test::witness_passes;
using PartitionClasses = absl::btree_map<std::uint32_t, absl::btree_set<std::uint32_t>>;
using Groups = std::vector<TerminalGroup>;

// Sends each of the coordinates 0 to states - 1 to itself. The batch replay test uses it as the
// map of an accepted pair, where only the presence of a map matters.
ScannerCoordinateMap identity_map(std::uint32_t states) {
  std::vector<std::uint32_t> table(states);
  for (std::uint32_t s = 0; s < states; ++s) table[s] = s;
  return {DirectCoordinates{std::make_shared<const std::vector<std::uint32_t>>(std::move(table))}};
}

// The records one round's certification phases write into.
struct RoundRecords {
  TerminalInterchangeabilityPartition partition;
  TransportWitnessMap witnesses;
  TiRoundStatistics statistics;
  // Bound to the three members above, so what a phase writes through work is read back from them.
  // A copied RoundRecords would stay bound to the one it came from, which is why the pool test
  // copies partition and witnesses one by one.
  TiRoundWork work{partition, witnesses, statistics, false};

  // Starts with each terminal of the mask alone in a class keyed by itself; the phases merge from
  // there.
  explicit RoundRecords(std::span<const std::uint8_t> mask) : partition(identity_ti_partition(mask)) {}
};

// Every witness certifies its pair by the walk, and every class is keyed by
// its smallest member.
void expect_certified(const TiCharacterization& ch, const RoundRecords& r, const std::string& what) {
  for (const auto& [key, members] : r.partition.classes) {
    // The set is ordered, so its first element is the smallest member. A class must hold at least
    // its key, or there would be no element to read.
    EXPECT_EQ(*members.begin(), key) << what;
    for (const std::uint32_t m : members) {
      // The key needs no witness for itself; witnesses are stored under (key, member) for the
      // other members.
      if (m == key) continue;
      const auto found = r.witnesses.find({key, m});
      // Guards the dereference below. A failed ASSERT leaves only this helper, so the calling test
      // still goes on.
      ASSERT_NE(found, r.witnesses.end()) << what;
      EXPECT_TRUE(witness_passes(ch, key, m, *found->second.map)) << what << ": " << key << " " << m;
    }
  }
}

// Counts the members that joined a representative: the classes {10, 12} and {11} give 1. An empty
// class would wrap the unsigned subtraction, so classes must never be empty.
std::uint64_t merged_members(const TerminalInterchangeabilityPartition& p) {
  std::uint64_t n = 0;
  for (const auto& [key, members] : p.classes) n += members.size() - 1;
  return n;
}

// Compares two maps by their values at each coordinate, so maps stored in different forms are
// equal when they send each coordinate to the same place. Domains of different size make them
// unequal at once, which also keeps the loop within both domains.
bool same_maps(const ScannerCoordinateMap& a, const ScannerCoordinateMap& b) {
  const std::uint64_t n = scanner_coordinate_domain(a);
  if (scanner_coordinate_domain(b) != n) return false;
  for (std::uint32_t x = 0; x < n; ++x) {
    if (map_scanner_coordinate(a, x) != map_scanner_coordinate(b, x)) return false;
  }
  return true;
}

// Asks for equal classes and for witnesses that act alike, not for shared map objects.
void expect_same_round(const RoundRecords& a, const RoundRecords& b, const std::string& what) {
  EXPECT_EQ(a.partition.classes, b.partition.classes) << what;
  // Must stop on different sizes, because the loop tests only the first iterator against its end
  // and would run past the second map.
  ASSERT_EQ(a.witnesses.size(), b.witnesses.size()) << what;
  for (auto i = a.witnesses.begin(), j = b.witnesses.begin(); i != a.witnesses.end(); ++i, ++j) {
    EXPECT_EQ(i->first, j->first) << what;
    EXPECT_TRUE(same_maps(*i->second.map, *j->second.map)) << what;
  }
}

// Seeding all terminals at once gives every terminal the support that the
// one-terminal computation gives it.
TEST(TiSupportSeeding, EqualsTheSupportsComputedOneAtATime) {
  std::mt19937 rng(2705);
  int compared = 0;
  for (int trial = 0; trial < 120; ++trial) {
    // Gives 3, 4 or 5 terminals in turn, numbered 0 to k, so the mask and the group need k + 1
    // entries.
    const std::uint32_t k = 2 + trial % 3;
    const ti_test::SymmetricLexer sym = ti_test::symmetric_lexer(rng, k, trial % 2 == 1, trial % 3 == 2);
    const TiContext context = context_of(sym.lexer, "ab");
    const std::vector<std::uint8_t> mask(k + 1, 1);
    TerminalGroup all(k + 1);
    for (std::uint32_t t = 0; t <= k; ++t) all[t] = t;
    TiCharacterization seeded = characterize_terminals_ti(mask, context);
    RoundRecords records(mask);
    seed_terminal_supports(seeded, Groups{all}, records.work);
    // A second characterization of the same context, so that no support seeded above can answer
    // for the one-terminal computation.
    TiCharacterization single = characterize_terminals_ti(mask, context);
    for (const std::uint32_t t : all) {
      ensure_terminal_quotient_support(single, t);
      // The support must be present before its contents are compared; the next check dereferences
      // both sides.
      ASSERT_TRUE((*seeded.terminal_quotient_supports)[t]) << trial;
      EXPECT_EQ(*(*seeded.terminal_quotient_supports)[t], *(*single.terminal_quotient_supports)[t]) << trial << " " << t;
      ++compared;
    }
  }
  // Shows that the loop did real work: 40 trials each with 3, 4 and 5 terminals make 480
  // comparisons.
  EXPECT_GT(compared, 300);
  // No group, no seeding: the support quotient is not even built.
  const TiContext context = context_of(lexer_of(1, {{{}, {0}, {}}}), "a");
  TiCharacterization ch = characterize_terminals_ti(std::vector<std::uint8_t>{1}, context);
  RoundRecords records(std::vector<std::uint8_t>{1});
  seed_terminal_supports(ch, Groups{}, records.work);
  EXPECT_FALSE(ch.reusable_support_quotient);
}

// Each of the terminals 0, 1, 2 has a branch entered on a byte outside the
// selected ones, and ends after "z"; terminal 1 then ends again after a
// second "z". So 0 and 2 exchange and 1 does not, though the output pairs
// and the first round allow it. The start reads "d" into a configuration
// that may still see 3 and "e" into one that may see 3 and 4: exchanging 3
// and 4 touches only future sides and needs the unobserved ({}, {4}).
automata::lexer::DFA pair_lexer() {
  // Each row is one state: its byte transitions, the terminals that end there and those still
  // possible later. States 1, 2 and 3 go on "z" to 4, 5 and 6, where 0, 1 and 2 end, and state 9
  // is the second end of terminal 1.
  return lexer_of(5, {{{{'A', 1}, {'B', 2}, {'C', 3}, {'d', 7}, {'e', 8}}, {}, {}},
                      {{{'z', 4}}, {}, {}},
                      {{{'z', 5}}, {}, {}},
                      {{{'z', 6}}, {}, {}},
                      {{}, {0}, {}},
                      {{{'z', 9}}, {1}, {}},
                      {{}, {2}, {}},
                      {{}, {}, {3}},
                      {{}, {}, {3, 4}},
                      {{}, {1}, {}}});
}

// Runs the phase on the groups {0, 1, 2} and {3, 4} with caches filled in advance, and reads from
// the counters which test settled each pair. With the fallback on and cold caches, (0, 1) fails
// its transposition and then the exact check, (0, 2) passes its transposition, and (3, 4) falls at
// the output pairs.
TEST(TiPairPhase, SequentialTestsAndTheirCaches) {
  // In the verdict cache 0 means rejected and 1 passed, as the expected caches after the run show.
  const FirstRoundVerdicts all_rejected{{{0, 1}, 0}, {{0, 2}, 0}, {{1, 2}, 0}};
  // Once 2 has joined 0, terminal 1 is alone, so (1, 2) is never tested and gets no verdict. Only
  // when 0 takes nobody does 1 become a representative and meet 2, which makes three rejections in
  // the third case.
  const PartitionClasses merged{{0, {0, 2}}, {1, {1}}, {3, {3}}, {4, {4}}};
  const struct {
    const char* what;
    std::optional<std::string> fallback;
    FirstRoundVerdicts verdicts;
    ClosedOutputPairs passed;
    PartitionClasses classes;
    std::uint64_t output_rejections, cached_closed, first_round_rejections, transpositions, exact_checks, skips;
    FirstRoundVerdicts verdicts_after;
  } cases[] = {
      {"fallback on by size", std::nullopt, {}, {}, merged, 1, 0, 0, 2, 1, 0, {{{0, 1}, 1}, {{0, 2}, 1}}},
      {"fallback off: no first round", "0", {}, {}, merged, 1, 0, 0, 2, 0, 1, {}},
      {"cached rejections need no transposition", " TRUE ", all_rejected, {}, identity_ti_partition(std::vector<std::uint8_t>(5, 1)).classes,
       1, 0, 3, 0, 0, 0, all_rejected},
      {"cached passes", std::nullopt, {}, {{0, 1}, {0, 2}}, merged, 1, 2, 0, 2, 1, 0, {{{0, 1}, 1}, {{0, 2}, 1}}},
  };
  const std::vector<std::uint8_t> mask(5, 1);
  for (const auto& c : cases) {
    const ScopedEnv env("QUARVEL_TI_EXACT_PAIR_FALLBACK", c.fallback);
    // A new context per case, since both caches belong to it and would carry passes and verdicts
    // into the next case.
    TiContext context = context_of(pair_lexer(), "dez");
    *context.pair_result_cache.borrow_mut() = c.verdicts;
    *context.candidate_cache.borrow_mut() = c.passed;
    TiCharacterization ch = characterize_terminals_ti(mask, context);
    RoundRecords r(mask);
    run_ti_pair_phase(Groups{{0, 1, 2}, {3, 4}}, ch, context, r.work);
    EXPECT_EQ(r.partition.classes, c.classes) << c.what;
    expect_certified(ch, r, c.what);
    const TiRoundStatistics& s = r.statistics;
    // The one rejection is (3, 4) in each case, as no case has that pair in a cache.
    EXPECT_EQ(s.output_pair_rejections, c.output_rejections) << c.what;
    EXPECT_EQ(s.output_pair_cached_closed, c.cached_closed) << c.what;
    EXPECT_EQ(s.first_round_rejections, c.first_round_rejections) << c.what;
    EXPECT_EQ(s.support_transposition_checks, c.transpositions) << c.what;
    // A pair that fails its transposition counts here with the fallback on and as a skip with it
    // off, so (0, 1) adds 1 to exactly one of the two counters.
    EXPECT_EQ(s.direct_exact_checks, c.exact_checks) << c.what;
    EXPECT_EQ(s.exact_fallback_skips, c.skips) << c.what;
    EXPECT_EQ(s.accepted_representative_members, merged_members(r.partition)) << c.what;
    EXPECT_EQ(*context.pair_result_cache.borrow(), c.verdicts_after) << c.what;
    // Passing pairs are remembered; the rejected pair (3, 4) is not.
    EXPECT_TRUE(context.candidate_cache.borrow()->contains({0, 2})) << c.what;
    // Even the case with cached rejections remembers (0, 2), because the output pairs pass before
    // the first round rejects it.
    EXPECT_FALSE(context.candidate_cache.borrow()->contains({3, 4})) << c.what;
  }
  // The verdict cache in use by someone else stops the phase.
  TiContext context = context_of(pair_lexer(), "dez");
  TiCharacterization ch = characterize_terminals_ti(mask, context);
  RoundRecords r(mask);
  // The named guard keeps the borrow alive until the test ends; a temporary would release it
  // before the phase asks for the cache.
  const auto held = context.pair_result_cache.borrow();
  EXPECT_EQ(stop_message([&] { certify_pairs_sequentially(Groups{{0, 2}}, ch, context, r.work); }), "already borrowed");
}

// In a batch of t0, t1, t2 the replay takes t0 as representative, then the
// earliest terminal it left.
TEST(TiPairPool, BatchReplay) {
  // A map stands for an accepted pair and an empty optional for a refused one.
  const std::optional<ScannerCoordinateMap> yes = identity_map(3), no;
  const struct {
    const char* what;
    std::vector<std::optional<ScannerCoordinateMap>> pairs;  // (0, 1), (0, 2), (1, 2)
    PartitionClasses classes;
  } cases[] = {
      {"only (t0, t2) and (t1, t2)", {no, yes, yes}, {{10, {10, 12}}, {11, {11}}}},
      {"only (t1, t2)", {no, no, yes}, {{10, {10}}, {11, {11, 12}}}},
      {"every pair", {yes, yes, yes}, {{10, {10, 11, 12}}}},
      {"no pair", {no, no, no}, {{10, {10}}, {11, {11}}, {12, {12}}}},
  };
  const std::vector<std::uint32_t> batch{10, 11, 12};
  for (const auto& c : cases) {
    TerminalInterchangeabilityPartition partition{{{10, {10}}, {11, {11}}, {12, {12}}}};
    TransportWitnessMap witnesses;
    TiRoundStatistics counters;
    // In the first case 10 takes 12 and leaves 11, which becomes the next representative. The
    // accepted pair (11, 12) then goes unused, since 12 already has a class.
    replay_all_pairs_batch(batch, c.pairs, counters, partition, witnesses);
    EXPECT_EQ(partition.classes, c.classes) << c.what;
    EXPECT_EQ(counters.accepted_representative_members, witnesses.size()) << c.what;
    for (const auto& [key, members] : c.classes) {
      // Exactly one witness per merged member, under its final representative, and none for a key
      // with itself.
      for (const std::uint32_t m : members) EXPECT_EQ(witnesses.contains({key, m}), m != key) << c.what;
    }
  }
  // Terminal 10 has no class here, yet it is the first representative of the batch, so the replay
  // has no entry to add members to and must stop.
  TerminalInterchangeabilityPartition partition{{{11, {11}}, {12, {12}}}};
  TransportWitnessMap witnesses;
  TiRoundStatistics counters;
  EXPECT_EQ(stop_message([&] { replay_all_pairs_batch(batch, cases[2].pairs, counters, partition, witnesses); }),
            "TI batch replay representative must retain its singleton partition entry");
}

// Tries the limits of the rule from both sides. A batch is due only if the round has merged
// nothing, the fallback is off and the number of terminals left lies within the bounds, ends
// included.
TEST(TiPairPool, BatchDecision) {
  const struct {
    std::optional<std::string> min, max;
    std::uint64_t merged, left;
    bool fallback, batch;
  } cases[] = {
      {std::nullopt, std::nullopt, 0, 16, false, true},  // exactly the default minimum
      {std::nullopt, std::nullopt, 0, 15, false, false},
      {std::nullopt, std::nullopt, 0, 96, false, true},  // exactly the default maximum
      {std::nullopt, std::nullopt, 0, 97, false, false},
      {std::nullopt, std::nullopt, 1, 20, false, false},  // a round that merged goes on
      {std::nullopt, std::nullopt, 0, 20, true, false},   // never with the exact fallback
      {"+8", std::nullopt, 0, 8, false, true},
      {"-8", std::nullopt, 0, 8, false, false},  // the default 16
      {"8a", std::nullopt, 0, 16, false, true},
      {" ", std::nullopt, 0, 16, false, true},
      {" 3 ", "2", 0, 2, false, false},  // a minimum above the maximum: never
      {" 3 ", "2", 0, 3, false, false},
  };
  for (const auto& c : cases) {
    // Both variables must be set before the bounds are read, which happens in the check below.
    const ScopedEnv min("QUARVEL_TI_ALL_PAIRS_BATCH_MIN", c.min), max("QUARVEL_TI_ALL_PAIRS_BATCH_MAX", c.max);
    EXPECT_EQ(all_pairs_batch_due(c.merged, c.left, c.fallback, all_pairs_batch_bounds()), c.batch)
        << c.min.value_or("unset") << " " << c.max.value_or("unset") << " " << c.left;
  }
}

// Candidate-group certification merges only pairs the walk accepts, gives
// the same round with members certified in parallel or not, batched or not,
// on pools of any size, and the sequential scan (another algorithm) merges
// only certified pairs too.
TEST(TiPairPool, CertifiedMergesIndependentOfTheWorkers) {
  // With the exact fallback on no batch is ever due, so the rows with a batch minimum of 2 would
  // not reach the batch replay.
  const ScopedEnv fallback("QUARVEL_TI_EXACT_PAIR_FALLBACK", "0");
  pipeline::WorkerPool two("", 2), four("", 4);
  std::mt19937 rng(10127);
  std::uint64_t merged = 0;
  for (int trial = 0; trial < 80; ++trial) {
    const std::uint32_t k = 3 + trial % 4;
    const ti_test::SymmetricLexer sym = ti_test::symmetric_lexer(rng, k, trial % 3 == 1, trial % 4 == 3);
    const std::vector<std::uint8_t> mask(k + 1, 1);
    TerminalGroup all(k + 1);
    for (std::uint32_t t = 0; t <= k; ++t) all[t] = t;
    const std::string what = "trial " + std::to_string(trial);
    std::optional<RoundRecords> reference;
    // A member threshold of 1000 is out of reach for groups of 4 to 7 terminals, and 0 is always
    // met; the batch minimum works likewise with 1000 and 2. The first row, neither parallel nor
    // batched, gives the reference.
    for (const auto& [pool, threshold, batch_min] :
         {std::tuple{&two, "1000", "1000"}, std::tuple{&two, "0", "1000"}, std::tuple{&four, "0", "2"},
          std::tuple{&four, "1000", "2"}}) {
      const ScopedEnv members("QUARVEL_TI_PARALLEL_MIN_MEMBERS", threshold);
      const ScopedEnv batch("QUARVEL_TI_ALL_PAIRS_BATCH_MIN", batch_min);
      // Built anew for each row, so no row profits from pairs cached by an earlier one.
      TiContext context = context_of(sym.lexer, "ab");
      TiCharacterization ch = characterize_terminals_ti(mask, context);
      RoundRecords r(mask);
      seed_terminal_supports(ch, Groups{all}, r.work);
      certify_pairs_on_pool(*pool, Groups{all}, ch, context, r.work);
      expect_certified(ch, r, what);
      EXPECT_EQ(r.statistics.accepted_representative_members, merged_members(r.partition)) << what;
      // A zero sum shows that neither timer was written in these runs.
      EXPECT_EQ(r.statistics.output_pair_filter_ns + r.statistics.support_transposition_ns, 0u) << what;
      if (!reference) {
        reference.emplace(mask);
        reference->partition = r.partition;
        reference->witnesses = r.witnesses;
        // Added only for the reference row, so each trial counts once towards the final check.
        merged += merged_members(r.partition);
        continue;
      }
      expect_same_round(*reference, r, what);
    }
    TiContext context = context_of(sym.lexer, "ab");
    TiCharacterization ch = characterize_terminals_ti(mask, context);
    RoundRecords sequential(mask);
    // Not compared with the reference: the sequential scan may choose other classes, but each
    // merge it makes must still be certified.
    run_ti_pair_phase(Groups{all}, ch, context, sequential.work);
    expect_certified(ch, sequential, what);
  }
  // Without merges the checks on witnesses above would pass on nothing.
  EXPECT_GT(merged, 100u);
}

// Every keyword of the keyword grammar joins the first, through either
// variant, and a second run on the context finds every pass cached.
TEST(TiPairPhase, KeywordGroupMergesWhole) {
  const ti_test::KeywordGrammar g = ti_test::keyword_grammar(ti_test::colour_words());
  const std::vector<std::uint8_t> mask(g.lexer().group_count(), 1);
  PartitionClasses whole = identity_ti_partition(mask).classes;
  // Drops the single classes of the other keywords. The ids ascend, so keywords[0] is the smallest
  // and the rightful key of the joined class.
  for (std::size_t i = 1; i < g.keywords.size(); ++i) whole.erase(g.keywords[i]);
  whole[g.keywords[0]] = absl::btree_set<std::uint32_t>(g.keywords.begin(), g.keywords.end());
  pipeline::WorkerPool pool("", 2);
  for (const bool on_pool : {false, true}) {
    // Outside the loop over runs on purpose: the second run must find the passes cached by the
    // first, while its characterization and records are new.
    TiContext context = context_of(g.lexer(), ti_test::KEYWORD_BYTES);
    for (int run = 0; run < 2; ++run) {
      TiCharacterization ch = characterize_terminals_ti(mask, context);
      RoundRecords r(mask);
      seed_terminal_supports(ch, Groups{g.keywords}, r.work);
      if (on_pool) {
        certify_pairs_on_pool(pool, Groups{g.keywords}, ch, context, r.work);
      } else {
        certify_pairs_sequentially(Groups{g.keywords}, ch, context, r.work);
      }
      EXPECT_EQ(r.partition.classes, whole) << on_pool;
      EXPECT_EQ(r.witnesses.size(), g.keywords.size() - 1) << on_pool;
      expect_certified(ch, r, on_pool ? "pool" : "sequential");
      // Each keyword but the first is tested once against the first, so the second run finds one
      // cached pass per merged member.
      EXPECT_EQ(r.statistics.output_pair_cached_closed, run == 0 ? 0 : g.keywords.size() - 1) << on_pool;
    }
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
