/*
 * Exercises two phases that merge groups of interchangeable terminals: direct batches, which take
 * or refuse a group whole, and petal batches, which first split a group by the signatures of its
 * terminals' records. Each case builds a small lexer, wraps it in a context, characterizes its
 * terminals and sends candidate groups through run_direct or run_petal. A phase writes its merges
 * and witnesses into the PhaseRun and returns the groups it passes on, and the cases check both
 * sides. The characterization is mutable state, since a phase may leave a support quotient in it,
 * so runs that must not influence each other start from a new one.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/direct_petal_batches.hpp"

#include <gtest/gtest.h>

#include <random>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_refinement.hpp"
#include "support/scoped_env.hpp"
#include "batch_test_support.hpp"
#include "copies_lexers.hpp"
#include "symmetric_lexers.hpp"
#include "ti_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using test_support::ScopedEnv;
using ti_test::Classes;
using ti_test::context_of;
using ti_test::CopySpec;
using ti_test::expect_sound_records;
using ti_test::Groups;
using ti_test::merged_classes;
using ti_test::PhaseRun;

// The phase fills partition, witnesses and stats through references and returns only the groups it
// did not merge, so a PhaseRun holds the whole outcome. The characterization is taken by non-const
// reference because a support quotient built on the way stays in it.
PhaseRun run_direct(TiCharacterization& ch, const Groups& groups, std::uint64_t min_terminals) {
  PhaseRun run(ch.terminal_count());
  run.leftover = run_direct_batches(ch, groups, min_terminals, run.partition, run.witnesses, run.stats, false);
  return run;
}

// Without a pool the work is done on the calling thread, which the pool test uses as its
// reference.
PhaseRun run_petal(TiCharacterization& ch, const Groups& groups, pipeline::WorkerPool* pool = nullptr) {
  PhaseRun run(ch.terminal_count());
  run.leftover = run_petal_batches(ch, groups, 0, pool, run.partition, run.witnesses, run.stats, false);
  return run;
}

// Over "yz", terminals 0 and 1 each observed at the end of two chains of
// three states, whose observing states differ only in a y loop: two rounds
// of colours cannot tell the chains' first states apart.
automata::lexer::DFA tied_chains_lexer() {
  // State 0 is the start. Each chain then adds four states, so the first has states 1 to 3 and
  // observer 4, the second starts at 5, and the lexer ends up with 17 states.
  std::vector<ti_test::StateSpec> states{{{}, {}, {}}};
  for (std::uint32_t t = 0; t < 2; ++t) {
    for (const bool y_loop : {false, true}) {
      const std::uint32_t e = static_cast<std::uint32_t>(states.size());
      // The entry bytes are 0x80 and 0x81 for terminal 0, and 0x82 and 0x83 for terminal 1. None
      // is in "yz", so over the relevant bytes the start does not lead into any chain.
      states[0].moves.push_back({static_cast<std::uint8_t>(0x80 + 2 * t + (y_loop ? 1 : 0)), e});
      // The state pushed for i is e + i - 1, so its z move goes to the next one, and the last of
      // the three moves to the observer at e + 3.
      for (std::uint32_t i = 1; i <= 3; ++i) states.push_back({{{'z', e + i}}, {}, {}});
      ti_test::StateSpec observer{{{'z', e + 3}}, {t}, {}};
      // Inserted in front so that the moves stay in byte order, y before z.
      if (y_loop) observer.moves.insert(observer.moves.begin(), {'y', e + 3});
      states.push_back(observer);
    }
  }
  return ti_test::lexer_of(2, states);
}

TerminalGroup first_terminals(std::uint32_t n) {
  TerminalGroup group(n);
  for (std::uint32_t t = 0; t < n; ++t) group[t] = t;
  return group;
}

// Whole groups of copies left as they are are certified at once, and every
// map passes the walk; over the relevant powerset too for direct batches.
TEST(TiDirectPetalBatches, WitnessOracleOnSymmetricLexers) {
  // A constant seed gives the same lexers in every run, so the tallies checked at the end do not
  // drift.
  std::mt19937 rng(2204);
  int direct_merged = 0, petal_merged = 0, powerset_merged = 0;
  for (int trial = 0; trial < 300; ++trial) {
    // k cycles through 2, 3 and 4, and the flag passed as trial % 3 == 1 is therefore set exactly
    // when k is 3. Every fourth trial is an epsilon one, 75 of the 300.
    const std::uint32_t k = 2 + trial % 3;
    const bool epsilon = trial % 4 == 3;
    const ti_test::SymmetricLexer sym = ti_test::symmetric_lexer(rng, k, trial % 3 == 1, epsilon);
    const TiContext context = context_of(sym.lexer, "ab");
    const std::string what = "trial " + std::to_string(trial);
    {
      TiCharacterization ch = ti_test::fully_active(context);
      const PhaseRun run = run_direct(ch, {first_terminals(k)}, 2);
      expect_sound_records(ch, run, what);
      // The only group is either merged whole, which leaves witnesses, or handed back whole, which
      // leaves none; a partial merge would break this equality.
      EXPECT_EQ(run.leftover.empty(), !run.witnesses.empty()) << what;
      direct_merged += run.witnesses.empty() ? 0 : 1;
      powerset_merged += !run.witnesses.empty() && epsilon ? 1 : 0;
    }
    // Epsilon trials are left out because petal batches decline such lexers, as the last case of
    // PetalClasses shows. The group has one terminal more than the direct one, and the phase may
    // merge just a part of it.
    if (!epsilon) {
      TiCharacterization ch = ti_test::fully_active(context);
      const PhaseRun run = run_petal(ch, {first_terminals(k + 1)});
      expect_sound_records(ch, run, what);
      for (const TerminalGroup& g : run.leftover) {
        // A terminal handed back must still key a class of its own. Had it been absorbed by
        // another class, at() would throw.
        for (const std::uint32_t t : g) EXPECT_EQ(run.partition.classes.at(t).size(), 1u) << what;
      }
      petal_merged += run.witnesses.empty() ? 0 : 1;
    }
  }
  std::cerr << "TALLY " << direct_merged << " " << petal_merged << " " << powerset_merged << "\n";
  // These floors keep the test from passing with hardly any merges. The possible maxima are 300
  // direct, 225 petal and 75 powerset merges.
  EXPECT_GT(direct_merged, 200);
  EXPECT_GT(petal_merged, 180);
  EXPECT_GT(powerset_merged, 40);
}

TEST(TiDirectPetalBatches, DirectBatches) {
  // Terminal 4 is listed in two copies, once together with 3, while 0, 1 and 2 have one copy each
  // of the same shape. That is why {0, 1, 2} can merge below while {3, 4} and {0, 4} cannot.
  const TiContext copies = context_of(
      ti_test::copies_lexer(5, {{1, {0}, true}, {1, {1}, true}, {1, {2}, true}, {1, {3, 4}, true}, {1, {4}, true}}),
      "z");
  {
    // Below the minimum nothing is tried, not even the support quotient.
    TiCharacterization ch = ti_test::fully_active(copies);
    // The groups hold five terminals together but at most three each, so a minimum of 4 stops them
    // only if it is applied to each group and not to their sum.
    const PhaseRun run = run_direct(ch, {{0, 1, 2}, {3, 4}}, 4);
    EXPECT_EQ(run.leftover, (Groups{{0, 1, 2}, {3, 4}}));
    EXPECT_FALSE(ch.reusable_support_quotient);
  }
  {
    // The large group merges whole under its first member; the group that
    // the cone certificate refuses stays, in its place.
    TiCharacterization ch = ti_test::fully_active(copies);
    // Terminal 0 is both in the group that merges and in a refused one, so refusing {0, 4} must
    // not disturb the class that 0 already keys or will key.
    const PhaseRun run = run_direct(ch, {{3, 4}, {0, 1, 2}, {0, 4}}, 2);
    EXPECT_EQ(merged_classes(run.partition), (Classes{{0, {0, 1, 2}}}));
    EXPECT_EQ(run.leftover, (Groups{{3, 4}, {0, 4}}));
    expect_sound_records(ch, run, "copies");
  }
  {
    // Overlapping private parts: refused whole.
    const TiContext context = context_of(ti_test::paired_observers_lexer(), "yz");
    TiCharacterization ch = ti_test::fully_active(context);
    // The pair {0, 1} merges although the group of four that contains it was refused, so a refusal
    // concerns the group and leaves its terminals free for later groups.
    const PhaseRun run = run_direct(ch, {{0, 1, 2, 3}, {0, 1}}, 0);
    EXPECT_EQ(merged_classes(run.partition), (Classes{{0, {0, 1}}}));
    EXPECT_EQ(run.leftover, (Groups{{0, 1, 2, 3}}));
    expect_sound_records(ch, run, "paired observers");
  }
}

TEST(TiDirectPetalBatches, PetalClasses) {
  const struct {
    const char* what;
    std::uint32_t terminals;
    std::vector<CopySpec> copies;
    Groups groups;
    // Only classes of two or more are listed. A terminal whose signature nobody shares, such as 3
    // in the first case, appears neither here nor in the leftover groups: only terminals that
    // agree in signature and still cannot be merged are passed on.
    Classes classes;
    Groups leftover;
  } cases[] = {
      {"one class of three", 4, {{1, {0}, true}, {2, {3}, true}, {1, {1}, true}, {1, {2}, true}}, {{0, 1, 2, 3}},
       {{0, {0, 1, 2}}}, {}},
      {"signatures all differ", 3, {{1, {0}, true}, {2, {1}, true}, {3, {2}, true}}, {{0, 1, 2}}, {}, {}},
      {"observers outside the cones", 2, {{1, {0}}, {1, {1}}}, {{0, 1}}, {{0, {0, 1}}}, {}},
      {"two classes of one group", 4, {{1, {0}, true}, {2, {1}, true}, {1, {2}, true}, {2, {3}, true}},
       {{0, 1, 2, 3}}, {{0, {0, 2}}, {1, {1, 3}}}, {}},
  };
  for (const auto& c : cases) {
    const TiContext context = context_of(ti_test::copies_lexer(c.terminals, c.copies), "z");
    TiCharacterization ch = ti_test::fully_active(context);
    const PhaseRun run = run_petal(ch, c.groups);
    EXPECT_EQ(merged_classes(run.partition), c.classes) << c.what;
    EXPECT_EQ(run.leftover, c.leftover) << c.what;
    expect_sound_records(ch, run, c.what);
  }
  {
    // One signature for all four, but 0 and 1 (2 and 3) share the states
    // that observe both: the petals overlap and the class is passed on.
    const TiContext context = context_of(ti_test::paired_observers_lexer(), "yz");
    TiCharacterization ch = ti_test::fully_active(context);
    // The second group repeats two terminals of the refused class, and their petals do not overlap
    // with each other's in a way that stops the pair, so it merges under 2.
    const PhaseRun run = run_petal(ch, {{0, 1, 2, 3}, {2, 3}});
    EXPECT_EQ(run.leftover, (Groups{{0, 1, 2, 3}}));
    EXPECT_EQ(merged_classes(run.partition), (Classes{{2, {2, 3}}}));
    expect_sound_records(ch, run, "paired observers");
  }
  {
    // Equal signatures without a canonical order: the class is passed on.
    const TiContext context = context_of(tied_chains_lexer(), "yz");
    TiCharacterization ch = ti_test::fully_active(context);
    // A new characterization has no quotient yet, and the loop below dereferences it, so it has to
    // be built first.
    build_support_quotient(ch);
    for (const ConeRecord& r : petal_records(ch, *ch.reusable_support_quotient, TerminalGroup{0, 1}, 0, nullptr)) {
      // Ties the refusal below to the missing order. Had the signatures merely differed, nothing
      // would be left over, as in the second case of the table.
      ASSERT_FALSE(r.signature.canonical_classes) << r.terminal;
    }
    const PhaseRun run = run_petal(ch, {{0, 1}});
    EXPECT_EQ(run.leftover, (Groups{{0, 1}}));
    EXPECT_TRUE(run.witnesses.empty());
  }
  {
    // Configurations that are not raw states: the phase passes its groups
    // on and builds nothing.
    std::mt19937 rng(7);
    const ti_test::SymmetricLexer sym = ti_test::symmetric_lexer(rng, 2, false, true);
    const TiContext context = context_of(sym.lexer, "ab");
    // Without configuration representatives the case would run an ordinary lexer and show nothing
    // about the early return.
    ASSERT_TRUE(context.topology->config_representatives);
    TiCharacterization ch = ti_test::fully_active(context);
    const PhaseRun run = run_petal(ch, {{0, 1}});
    EXPECT_EQ(run.leftover, (Groups{{0, 1}}));
    EXPECT_FALSE(ch.reusable_support_quotient);
  }
}

// Seventy copies in two shapes, past the size at which groups get output
// pair summaries: records and merges are the same on the calling thread and
// on pools of 2 and 8 threads, and the records equal those without
// summaries.
TEST(TiDirectPetalBatches, PoolsGiveTheSameRecordsAndMerges) {
  const std::uint32_t n = 70;
  std::vector<CopySpec> copies;
  // Even terminals get shape 1 and odd ones shape 2, so the expected classes are 35 terminals
  // under 0 and 35 under 1.
  for (std::uint32_t t = 0; t < n; ++t) copies.push_back({1 + t % 2, {t}, true});
  const TiContext context = context_of(ti_test::copies_lexer(n, copies), "z");
  const TerminalGroup group = first_terminals(n);
  TiCharacterization ch = ti_test::fully_active(context);
  build_support_quotient(ch);
  const SupportQuotient& q = *ch.reusable_support_quotient;
  const std::vector<ConeRecord> sequential = petal_records(ch, q, group, 0, nullptr);
  const std::vector<std::uint8_t> mask(n, 1);
  // Two records count as the same only if the canonical classes agree as well as the cone and
  // signature.
  const auto same_record = [](const ConeRecord& a, const ConeRecord& b) {
    return a.terminal == b.terminal && a.cone == b.cone && a.signature.signature == b.signature.signature &&
           a.signature.canonical_classes == b.signature.canonical_classes;
  };
  for (std::uint32_t t = 0; t < n; ++t) {
    // Indexing by t relies on the records coming back in the order of the group, which is 0 to n -
    // 1; the terminal comparison would catch any other order.
    EXPECT_TRUE(same_record(sequential[t], terminal_cone_record(ch, q, t, mask, std::nullopt))) << t;
  }
  // The first characterization already holds a quotient, so the phase gets a new one and has to
  // build its own.
  TiCharacterization reference_ch = ti_test::fully_active(context);
  const PhaseRun reference = run_petal(reference_ch, {group});
  Classes expected;
  for (std::uint32_t t = 0; t < n; ++t) expected[t % 2].push_back(t);
  EXPECT_EQ(merged_classes(reference.partition), expected);
  expect_sound_records(reference_ch, reference, "seventy copies");
  for (const unsigned threads : {2u, 8u}) {
    pipeline::WorkerPool pool("", threads);
    const std::vector<ConeRecord> parallel = petal_records(ch, q, group, 0, &pool);
    // Asserted rather than expected because the loop indexes both vectors up to this size.
    ASSERT_EQ(parallel.size(), sequential.size());
    for (std::size_t i = 0; i < parallel.size(); ++i) EXPECT_TRUE(same_record(parallel[i], sequential[i])) << i;
    TiCharacterization pooled_ch = ti_test::fully_active(context);
    const PhaseRun pooled = run_petal(pooled_ch, {group}, &pool);
    EXPECT_EQ(pooled.partition.classes, reference.partition.classes) << threads;
    EXPECT_TRUE(ti_test::same_witnesses(pooled.witnesses, reference.witnesses)) << threads;
  }
}

TEST(TiDirectPetalBatches, Settings) {
  const struct {
    const char* name;
    // Called while the variable is set, several times in one process with different results, so
    // the readers must look at the environment on each call and not keep a first value.
    std::uint64_t (*read)();
  } settings[] = {{"QUARVEL_TI_DIRECT_BATCH_MIN_TERMINALS", ti_direct_batch_min_terminals},
                  {"QUARVEL_TI_PARALLEL_PETAL_MIN_TERMINALS", ti_parallel_petal_min_terminals}};
  for (const auto& s : settings) {
    // Surrounding spaces and a plus sign are accepted, and 0 is a value of its own. Text that is
    // no number, or a negative one, falls back to the default of 64.
    for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, std::uint64_t>>{
             {std::nullopt, 64}, {"2", 2}, {" +0 ", 0}, {"", 64}, {"x", 64}, {"-2", 64}}) {
      const ScopedEnv env(s.name, value);
      EXPECT_EQ(s.read(), expected) << s.name << " " << value.value_or("unset");
    }
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
