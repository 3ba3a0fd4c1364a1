/*
 * Checks how a lexer and a set of selected bytes become the context for terminal
 * interchangeability, and what later rounds may reuse from it. A topology of configurations is
 * built first, from raw states, a state quotient or a powerset; output tables and root signatures
 * are laid over it, and a characterization then restricts them to a mask of active terminals.
 * Round results live in borrow-checked caches inside the context, so the reuse functions have
 * nothing to give until store_round_outputs has run. Small hand-made lexers pin exact tables,
 * while random lexers and brute-force searches check general properties.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/mapped_powerset.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/restricted_worklist.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/candidate_filter.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/characterization.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/discovery.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/output_index.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/pair_certification.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/reuse.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_quotient.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/topology.hpp"
#include "support/scoped_env.hpp"
#include "symmetric_lexers.hpp"
#include "ti_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::lexer::DFA;
using test_support::ScopedEnv;
using ti_test::bytes_of;
using ti_test::context_of;
using ti_test::lexer_of;
using ti_test::stop_message;
using ti_test::incoming_lists;
using ti_test::predecessor_lists;
using ti_test::predecessor_bytes;
using U32s = std::vector<std::uint32_t>;

// 0 -a-> 1 -a-> 1, 0 -b,c-> 2; state 3 is reached by no selected byte and
// is the only state where terminal 2 is final.
DFA abc_lexer() {
  // A state lists its moves, final terminals, future terminals and, where given, epsilon targets.
  // State 3 moves on 'x' into state 1, but with "abc" selected that edge does not exist, which
  // leaves four edges: three from state 0 and one from state 1.
  return lexer_of(3, {{{{'a', 1}, {'b', 2}, {'c', 2}}, {}, {0, 1}},
                      {{{'a', 1}}, {0}, {0}},
                      {{}, {1}, {}},
                      {{{'x', 1}}, {2}, {}}});
}

// 0 =eps=> 1, 0 -a-> 2, 1 -a-> 3: the powerset holds {2, 3}, which is no
// raw state's own configuration.
DFA epsilon_lexer() {
  // State 0 closes over {0, 1}, so 'a' leads to 2 and 3 at once. With the four configurations of
  // the raw states this makes five.
  return lexer_of(2, {{{{'a', 2}}, {}, {0, 1}, {1}}, {{{'a', 3}}, {}, {1}}, {{}, {0}, {}}, {{}, {1}, {}}});
}

// Both defaults scale with the input between a floor and a ceiling. For configurations the factor
// is eight: 2048 states give exactly the floor of 16384, 2049 give 16392, and from 32768 states on
// the ceiling of 262144 holds.
TEST(TiContextCaps, DefaultsFollowStatesAndBytes) {
  const struct {
    std::uint64_t states;
    std::uint64_t configurations;
  } configuration_cases[] = {{0, 16384}, {2048, 16384}, {2049, 16392}, {32768, 262144}, {40000, 262144}};
  for (const auto& c : configuration_cases) {
    EXPECT_EQ(default_max_powerset_configurations(c.states), c.configurations) << c.states;
  }
  // The limits here are 1048576 and 8388608, and 131072 states with one byte reach the floor
  // exactly. The huge counts guard the arithmetic: 2 * 2^60 * 8 is 2^64, which would wrap to 0 in
  // 64 bits and give the floor instead of the expected ceiling. No bytes at all still gives the
  // floor.
  const struct {
    std::uint64_t bytes, states, edges;
  } edge_cases[] = {{1, 131071, 1048576},  {1, 131072, 1048576},          {1, (1u << 20) + 1, 8388608},
                    {256, ~0ull / 2, 8388608}, {2, std::uint64_t{1} << 60, 8388608}, {0, 5, 1048576}};
  for (const auto& c : edge_cases) {
    EXPECT_EQ(default_max_powerset_edges(c.bytes, c.states), c.edges) << c.bytes << " x " << c.states;
  }
}

TEST(TiContextCaps, CapSettingsAndAborts) {
  const DFA nfa = epsilon_lexer();
  // Zero, negative numbers, text, a lone sign and an empty value all count as unset, so the
  // caller's default of 7 comes back.
  for (const char* fallback : {"0", "-3", "abc", "+", ""}) {
    ScopedEnv cap("QUARVEL_TI_NFA_POWERSET_MAX_EDGES", fallback);
    EXPECT_EQ(env_usize_or_default("QUARVEL_TI_NFA_POWERSET_MAX_EDGES", 7), 7u) << fallback;
  }
  {
    // Surrounding blanks and a leading plus are accepted.
    ScopedEnv cap("QUARVEL_TI_NFA_POWERSET_MAX_EDGES", " +500 ");
    EXPECT_EQ(env_usize_or_default("QUARVEL_TI_NFA_POWERSET_MAX_EDGES", 7), 500u);
  }
  // The four raw states already exceed a cap of one configuration, so the build stops with four
  // configurations counted and no edge made. The edge cap set above has gone out of scope by now,
  // which is why the profile line shows the default of 1048576.
  ScopedEnv configurations("QUARVEL_TI_NFA_POWERSET_MAX_CONFIGURATIONS", "1");
  ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", std::nullopt);
  ::testing::internal::CaptureStderr();
  const TiContextResult aborted = ti_context_build(nfa, bytes_of("a"), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no line without profiling
  // An abort is reported as the other alternative of the result, carrying the work done so far,
  // and not as an exception.
  ASSERT_TRUE(std::holds_alternative<RelevantPowersetWork>(aborted));
  EXPECT_EQ(std::get<RelevantPowersetWork>(aborted), (RelevantPowersetWork{4, 0}));
  {
    ScopedEnv on("QUARVEL_PROFILE_L2P_TIMING", "");
    ::testing::internal::CaptureStderr();
    ti_context_build(nfa, bytes_of("a"), nullptr);
    // rfind with position 0 tests for a prefix. The line ends in a measured time, so its tail
    // cannot be compared.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                  "[quarvel/profile][terminal_interchangeability] ti_context_build_aborted configurations=4 edges=0 "
                  "max_configurations=1 max_edges=1048576 total_ms=",
                  0),
              0u);
  }
  // Without epsilon moves there is no powerset and nothing to abort.
  EXPECT_TRUE(std::holds_alternative<TiContext>(ti_context_build(abc_lexer(), bytes_of("abc"), nullptr)));
}

TEST(TiTopology, DfaRowsAndPredecessors) {
  const DFA lexer = abc_lexer();
  // Both caps are 1 although the lexer has four states and four edges: caps bind the powerset
  // path, and a lexer without epsilon moves does not take it.
  const TiTopology t = std::get<TiTopology>(build_ti_topology(lexer, bytes_of("abc"), nullptr, 1, 1));
  EXPECT_EQ(t.discovery_states, 4u);
  // Row c runs from offset c to offset c + 1. Five rows need six offsets, the last row being the
  // empty one of the dead configuration.
  EXPECT_EQ(t.edge_offsets, (U32s{0, 3, 4, 4, 4, 4}));
  EXPECT_EQ(predecessor_lists(*t.predecessors), (std::vector<U32s>{{}, {0, 1}, {0, 0}, {}}));  // b and c both count
  EXPECT_EQ(predecessor_bytes(*t.predecessors), (std::vector<std::vector<std::uint8_t>>{{}, {'a', 'a'}, {'b', 'c'}, {}}));
  EXPECT_EQ(t.predecessors->offsets.size(), 6u);  // the dead configuration's empty list closes the table
  // The dead configuration has no predecessor even though missing steps lead to it; those steps
  // are not stored as edges.
  EXPECT_EQ(*t.has_predecessor, (std::vector<bool>{false, true, true, false, false}));
  EXPECT_EQ(t.max_outdegree, 3u);
  // On raw states a configuration number is the state number, so the translation tables are left
  // unset, and readers must handle their absence.
  EXPECT_FALSE(t.config_representatives || t.raw_to_config || t.config_final_terminals);
  EXPECT_EQ(topology_step(t, 0, 'b'), 2u);
  // State 2 has no row entry for 'a', and a missing entry means the dead configuration, which in
  // turn leads to itself on each byte.
  EXPECT_EQ(topology_step(t, 2, 'a'), t.dead());
  EXPECT_EQ(topology_step(t, t.dead(), 'a'), t.dead());
  // A selection no state moves on still gives a full topology, only without edges.
  const TiTopology empty = std::get<TiTopology>(build_ti_topology(lexer, bytes_of("z"), nullptr, 1, 1));
  EXPECT_EQ(empty.max_outdegree, 0u);
  EXPECT_EQ(*empty.has_predecessor, std::vector<bool>(5, false));
}

// Merging two rows visits, in byte order, the steps of every selected byte
// on which one of the two leaves the dead configuration, and stops at the
// first visit that says so.
TEST(TiTopology, JointStepsAreTheStepsOffTheDeadConfiguration) {
  // A fixed seed keeps the generated lexers the same from run to run, so the trial number in a
  // failure message is enough to find the case again.
  std::mt19937 rng(5501);
  std::size_t visits = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const ti_test::SymmetricLexer sym = ti_test::symmetric_lexer(rng, 2 + trial % 2, trial % 3 == 1, trial % 4 >= 2);
    const TiContext context = context_of(sym.lexer, "abc");
    const TiTopology& t = *context.topology;
    // The bounds include the dead configuration on both sides: merging a row with the empty one
    // must still report the steps of the live side, and two dead sides report nothing.
    for (std::uint32_t a = 0; a <= t.dead(); ++a) {
      for (std::uint32_t b = 0; b <= t.dead(); ++b) {
        std::vector<std::array<std::uint32_t, 3>> expected, seen;
        // The expected list asks topology_step byte by byte, which does not depend on how the
        // merge walks two rows. Its order is that of selected_bytes, so the comparison checks
        // order as well as content.
        for (const std::uint8_t byte : t.selected_bytes) {
          const std::uint32_t x = topology_step(t, a, byte), y = topology_step(t, b, byte);
          if (x != t.dead() || y != t.dead()) expected.push_back({byte, x, y});
        }
        // A visitor that keeps answering true is never cut short, and the walk then returns true
        // itself.
        EXPECT_TRUE(for_each_joint_step(t, a, b, [&](std::uint8_t byte, std::uint32_t x, std::uint32_t y) {
          seen.push_back({byte, x, y});
          return true;
        }));
        ASSERT_EQ(seen, expected) << trial << ": " << a << " " << b;
        std::size_t calls = 0;
        // This visitor answers false on its second call. With five joint steps it is called twice
        // and the walk returns false; with one step it is called once and the walk returns true.
        const bool all = for_each_joint_step(t, a, b, [&](std::uint8_t, std::uint32_t, std::uint32_t) { return ++calls < 2; });
        EXPECT_EQ(all, expected.size() < 2) << trial << ": " << a << " " << b;
        EXPECT_EQ(calls, std::min<std::size_t>(expected.size(), 2)) << trial << ": " << a << " " << b;
        visits += expected.size();
      }
    }
  }
  // Guards against a generator whose rows hold too few edges for the comparisons to test anything.
  EXPECT_GT(visits, 1000u);
}

// The predecessor lists are the rows read backwards, a source once per
// byte into the target and sources ascending, on raw, quotient and
// powerset topologies alike.
TEST(TiTopology, PredecessorsAreTheRowsReversed) {
  std::mt19937 rng(7727);
  std::size_t edges = 0;
  // The ASSERT macros return from the function they stand in, so the lambda has to return void,
  // and a failure leaves the lambda rather than the whole test.
  const auto check = [&](const TiTopology& t, int trial) {
    std::vector<U32s> expected(t.discovery_states);
    std::vector<std::vector<std::uint8_t>> bytes(t.discovery_states);
    for (std::uint32_t c = 0; c < t.discovery_states; ++c) {
      // Going through the sources in ascending order makes the expected lists ascending without a
      // sort. A source that enters the target on two bytes is pushed twice, and its bytes land at
      // the same positions in the parallel list.
      for (const ByteEdge& e : t.row(c)) {
        expected[e.target].push_back(c);
        bytes[e.target].push_back(e.byte);
      }
    }
    ASSERT_EQ(predecessor_lists(*t.predecessors), expected) << trial;
    ASSERT_EQ(predecessor_bytes(*t.predecessors), bytes) << trial;
    // There is one list per configuration plus one for the dead one, and a closing offset: dead()
    // + 1 lists need dead() + 2 offsets. The next check requires the last list to be empty.
    ASSERT_EQ(t.predecessors->offsets.size(), std::size_t{t.dead()} + 2) << trial;
    ASSERT_EQ(t.predecessors->offsets[t.dead()], t.predecessors->offsets[t.dead() + 1]) << trial;
    for (std::uint32_t c = 0; c <= t.dead(); ++c) {
      ASSERT_EQ((*t.has_predecessor)[c], c < t.dead() && !expected[c].empty()) << trial << ": " << c;
      if (c < t.dead()) edges += expected[c].size();
    }
  };
  for (int trial = 0; trial < 40; ++trial) {
    const ti_test::SymmetricLexer sym = ti_test::symmetric_lexer(rng, 2 + trial % 2, trial % 3 == 1, trial % 4 >= 2);
    check(*context_of(sym.lexer, "abc").topology, trial);
    const std::uint32_t n = sym.lexer.state_count();
    U32s classes(n);
    // Neighbouring states are paired whether they behave alike or not; the reversal must hold for
    // any quotient. Five states give classes 0, 0, 1, 1, 2 with representatives 0, 2 and 4.
    for (std::uint32_t s = 0; s < n; ++s) classes[s] = s / 2;
    U32s representatives;
    for (std::uint32_t s = 0; s < n; s += 2) representatives.push_back(s);
    const StatePartition q = build_state_partition(classes, static_cast<std::uint32_t>(representatives.size()), representatives);
    const TiTopologyResult quotient = build_ti_topology(sym.lexer, bytes_of("abc"), &q, 1000, 100000);
    // A build that hits its caps returns work counts instead of a topology; such a trial is passed
    // over.
    if (const TiTopology* t = std::get_if<TiTopology>(&quotient)) check(*t, trial);
  }
  // The trial number -1 marks the one hand-made powerset in failure messages.
  check(std::get<TiTopology>(build_ti_topology(epsilon_lexer(), bytes_of("a"), nullptr, 100, 100)), -1);
  EXPECT_GT(edges, 500u);
}

TEST(TiTopology, QuotientChecksAndRows) {
  const DFA lexer = abc_lexer();
  // The partition is taken by value so that its address can be handed to the builder, which gets
  // the quotient as a pointer and null when there is none.
  const auto stop = [&](StatePartition q) {
    return stop_message([&] { build_ti_topology(lexer, bytes_of("abc"), &q, 1, 1); });
  };
  EXPECT_EQ(stop(build_state_partition({0, 0, 0}, 1, {0})),
            "assertion `left == right` failed: global scanner-state quotient must match the tokenizer state "
            "domain\n  left: 3\n right: 4");
  // Four states are mapped to class 0, but the class has no representative.
  EXPECT_EQ(stop(StatePartition{{0, 0, 0, 0}, {}, {}}),
            "global scanner-state quotient must retain one representative per class");
  // An unmapped state must be refused by number, since a lift back to raw states would have no
  // configuration for it.
  EXPECT_EQ(stop(build_state_partition({0, 0, 1, NO_CLASS}, 2, {0, 2})),
            "global scanner-state quotient omitted raw tokenizer state 3");
  // The representatives are swapped: class 0 names state 2, which lies in class 1.
  EXPECT_EQ(stop(build_state_partition({0, 0, 1, 1}, 2, {2, 0})),
            "global scanner-state quotient representative must belong to its class");

  // States 1 and 2 are merged although their moves differ, which shows where rows come from: class
  // 1 has the one edge of its representative, state 1, while state 2 has none. The edges of state
  // 0 on 'b' and 'c' now enter class 1.
  const StatePartition q = build_state_partition({0, 1, 1, 2}, 3, {0, 1, 3});
  const TiTopology t = std::get<TiTopology>(build_ti_topology(lexer, bytes_of("abc"), &q, 1, 1));
  EXPECT_EQ(t.discovery_states, 3u);
  EXPECT_EQ(t.edge_offsets, (U32s{0, 3, 4, 4, 4}));
  EXPECT_EQ(*t.raw_to_config, (U32s{0, 1, 1, 2}));
  EXPECT_EQ(*t.config_representatives, (U32s{0, 1, 3}));
  // Values are copied along raw_to_config, so states 1 and 2 both get the 8 of class 1. The list
  // goes the other way, through representatives: class 2 becomes state 3.
  const RawLift lift = lift_to_raw_states(t, U32s{7, 8, 9}, U32s{2, 9});
  EXPECT_EQ(lift.values, (U32s{7, 8, 8, 9}));
  EXPECT_EQ(lift.count, 4u);
  EXPECT_EQ(lift.list, (U32s{3, 0}));  // an unknown configuration takes the fallback
  // The map swaps classes 0 and 2. Raw state 0 goes by class 0 to class 2 and out at its
  // representative 3, raw state 3 ends at 0 in the same way, and states 1 and 2 both end at 1.
  EXPECT_EQ(lift_config_map_to_raw_states(t, U32s{2, 1, 0}, 0, 4), (U32s{3, 1, 1, 0}));
}

TEST(TiTopology, PowersetLiftsAndFallbacks) {
  const DFA nfa = epsilon_lexer();
  const TiTopology t = std::get<TiTopology>(build_ti_topology(nfa, bytes_of("a"), nullptr, 100, 100));
  ASSERT_EQ(t.discovery_states, 5u);
  EXPECT_TRUE(t.raw_powerset);
  EXPECT_EQ(*t.raw_to_config, (U32s{0, 1, 2, 3}));
  // Configuration 4 stands for {2, 3}. No raw state has that closure, so the table holds a marker
  // that must not be used as a state number.
  EXPECT_EQ(*t.config_representatives, (U32s{0, 1, 2, 3, NO_RAW_STATE}));
  EXPECT_EQ((*t.config_closures)[4], (U32s{2, 3}));
  // A configuration is final in the terminals of all states it contains: 0 from state 2 and 1 from
  // state 3.
  EXPECT_EQ((*t.config_final_terminals)[4], (U32s{0, 1}));
  EXPECT_EQ(topology_step(t, 0, 'a'), 4u);
  // The configuration without a raw state lifts to the fallback, 0.
  EXPECT_EQ(lift_to_raw_states(t, U32s{0, 1, 2, 3, 4, 5}, U32s{4}).list, U32s{0});
  // A map has no fallback, unlike a list: configuration 0 is sent to 4, which has no raw state, so
  // the whole lift is given up.
  EXPECT_EQ(lift_config_map_to_raw_states(t, U32s{4, 1, 2, 3, 4}, 0, 4), std::nullopt);

  // Tables set by hand reach combinations the lexers above do not produce, such as a
  // raw-to-configuration map without representatives.
  TiTopology hand;
  hand.raw_states = 2;
  hand.raw_to_config = std::make_shared<const U32s>(U32s{0, 0});
  EXPECT_EQ(stop_message([&] { lift_to_raw_states(hand, U32s{0}, {}); }), "quotient topology must retain raw representatives");
  hand.config_representatives = std::make_shared<const U32s>(U32s{NO_RAW_STATE, 1});
  // Configuration 0 has no raw state here, and the lift yields 1, the one real representative in
  // the table, so the fallback is not fixed at state 0.
  EXPECT_EQ(lift_to_raw_states(hand, U32s{5, 6}, U32s{0}).list, U32s{1});
}

TEST(TiOutputIndex, RowsPairsAndBothPaths) {
  const DFA lexer = abc_lexer();
  const SharedTiOutputIndex serial = build_ti_output_index_serial(lexer);
  // Rows go from state to terminals, the index from terminal to states. Terminal 0 is a future of
  // states 0 and 1, terminal 1 of state 0, and terminal 2 of none, hence the empty last list.
  EXPECT_EQ(*serial->final_rows, (std::vector<U32s>{{}, {0}, {1}, {2}}));
  EXPECT_EQ(*serial->future_index, (std::vector<U32s>{{0, 1}, {0}, {}}));
  const OutputPairs& pairs = serial->pairs();
  // Id 0 is reserved for the pair without outputs even when no state has it, so the four distinct
  // states start at 1.
  EXPECT_EQ(*pairs.pair_by_state, (U32s{1, 2, 3, 4}));
  EXPECT_EQ((*pairs.output_pairs)[0], OutputPair{});
  // One final row, two future rows: two pairs; no outputs: pair 0.
  const DFA alike = lexer_of(2, {{{}, {0}, {0}}, {{}, {0}, {}}, {{}, {}, {}}});
  EXPECT_EQ(*build_ti_output_index_serial(alike)->pairs().pair_by_state, (U32s{1, 2, 0}));
  // Four chunks for four states is the finest split. Whatever the split, the merged tables must
  // equal the serial ones, order included.
  for (const std::uint64_t chunks : {1, 2, 3, 4}) {
    const SharedTiOutputIndex parallel = build_ti_output_index_parallel(lexer, chunks);
    EXPECT_EQ(*parallel->final_rows, *serial->final_rows) << chunks;
    EXPECT_EQ(*parallel->future_rows, *serial->future_rows) << chunks;
    EXPECT_EQ(*parallel->final_index, *serial->final_index) << chunks;
    EXPECT_EQ(*parallel->future_index, *serial->future_index) << chunks;
  }
  const struct {
    std::optional<std::string> value;
    // Values that do not parse as a plain non-negative number fall back to 4096, but 0 is a valid
    // setting here, unlike for the powerset caps.
    std::uint64_t threshold;
  } settings[] = {{"0", 0}, {" 12 ", 12}, {"+12", 12}, {"-1", 4096}, {"a", 4096}, {"", 4096}, {std::nullopt, 4096}};
  for (const auto& s : settings) {
    ScopedEnv env("QUARVEL_TI_PARALLEL_OUTPUT_INDEX_MIN_STATES", s.value);
    EXPECT_EQ(ti_parallel_output_index_min_states(), s.threshold) << s.value.value_or("unset");
  }
  // With the threshold at 0 the four states no longer fall below it, so the common entry point can
  // be compared with the serial result.
  ScopedEnv parallel("QUARVEL_TI_PARALLEL_OUTPUT_INDEX_MIN_STATES", "0");
  EXPECT_EQ(*build_ti_output_index(lexer)->final_index, *serial->final_index);
}

TEST(TiOutputIndex, CacheFromClassificationTables) {
  // The lists stay empty because the cache is accepted or refused on the sizes of the tables.
  const auto lists = [](std::size_t n) { return std::make_shared<const std::vector<U32s>>(n); };
  const struct {
    std::size_t bits, words, rows, terminal_lists_a, terminal_lists_b;
    bool made;
  } cases[] = {
      {7, 2, 3, 5, 5, true},   // 7 / 2 rounds down to 3 rows
      {3, 0, 3, 5, 5, true},   // words per row 0: the length itself
      {8, 2, 3, 5, 5, false},  // 4 rows against 3
      {6, 2, 3, 5, 4, false},  // per-terminal lists differ
  };
  for (const auto& c : cases) {
    ClassificationByteSets sets;
    // The length of this vector divided by the words per set gives the row count, which has to
    // match the per-state lists; otherwise no cache is made and the result is null.
    sets.possible_future_rows.assign(c.bits, 0);
    sets.words_per_terminal_set = c.words;
    sets.state_accepted_terminals = lists(c.rows);
    sets.state_possible_futures = lists(c.rows);
    sets.terminal_accepting_states = lists(c.terminal_lists_a);
    sets.terminal_possible_future_states = lists(c.terminal_lists_b);
    const std::shared_ptr<TiOutputCache> cache = new_ti_output_cache(sets);
    EXPECT_EQ(cache != nullptr, c.made) << c.bits << " " << c.words;
    // Comparing addresses shows that the tables are shared and not copied.
    if (cache) EXPECT_EQ(cache->get()->final_rows.get(), sets.state_accepted_terminals.get());
  }
}

TEST(TiContext, OutputViewAndRootSignatures) {
  const DFA lexer = abc_lexer();
  // The cache is declared before the context that is built from it and is queried again below.
  TiOutputCache cache;
  const TiContext context = context_of(lexer, "abc", &cache);
  const TiOutputView& view = *context.output_view;
  EXPECT_EQ(view.final_rows.get(), cache.get()->final_rows.get());  // shared, not copied
  // Pair ids are those of the lexer's output index, with an extra entry for the dead
  // configuration, which has the empty pair 0.
  EXPECT_EQ(*view.pair_by_config, (U32s{1, 2, 3, 4, 0}));
  EXPECT_EQ(*view.pair_terminal_mask, std::vector<bool>(3, true));
  EXPECT_EQ(view.predecessors.get(), context.topology->predecessors.get());
  // State 0 is only the start and state 3 is never reached: neither is
  // observed, so terminal 2 has an empty signature but still an entry.
  EXPECT_EQ(context.root_observed_states, 2u);
  // Signatures list final and future configurations, observed ones only. Terminal 0 is both at
  // state 1. Terminal 1 is final at state 2, and its future at state 0 drops out because no edge
  // leads there.
  EXPECT_EQ(context.root_signatures,
            (std::vector<RootSignature>{{{1}, {1}}, {{2}, {}}, {{}, {}}}));

  // Without terminals the tables are empty, yet each configuration keeps an entry: the one state
  // and the dead configuration both get pair 0.
  const DFA no_terminals = lexer_of(0, {{{{'a', 0}}, {}, {}}});
  const TiContext bare = context_of(no_terminals, "a");
  EXPECT_TRUE(bare.root_signatures.empty() && bare.output_view->final_index->empty() &&
              bare.output_view->pair_terminal_mask->empty());
  EXPECT_EQ(*bare.output_view->pair_by_config, (U32s{0, 0}));
  EXPECT_EQ(bare.root_observed_states, 1u);  // the start counts when an edge leads back to it

  // The variable is present but empty, which turns profiling on; the compared prefix stops before
  // the first timing.
  ScopedEnv on("QUARVEL_PROFILE_L2P_TIMING", "");
  ::testing::internal::CaptureStderr();
  context_of(lexer, "abc");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                "[quarvel/profile][terminal_interchangeability] ti_context_build discovery_states=4 sparse_edges=4 "
                "selected_bytes=3 topology_ms=",
                0),
            0u);
}

TEST(TiContext, QuotientAndPowersetViews) {
  const DFA lexer = abc_lexer();
  const StatePartition q = build_state_partition({0, 1, 1, 2}, 3, {0, 1, 3});
  const TiContext quotient = std::get<TiContext>(ti_context_build_c(lexer, bytes_of("abc"), q, nullptr));
  // Outputs come from representatives as well. Class 1 reads as state 1, so terminal 1, final at
  // state 2, is final nowhere in this view.
  EXPECT_EQ(*quotient.output_view->final_rows, (std::vector<U32s>{{}, {0}, {2}}));
  EXPECT_EQ(*quotient.output_view->final_index, (std::vector<U32s>{{1}, {}, {2}}));
  // The ids still come from the index over raw states: state 3 keeps pair 4, and 3, the pair of
  // state 2, is skipped instead of the ids being renumbered.
  EXPECT_EQ(*quotient.output_view->pair_by_config, (U32s{1, 2, 4, 0}));

  const TiContext nfa = context_of(epsilon_lexer(), "a");
  // Five configurations and the dead one make six entries.
  EXPECT_EQ(nfa.output_view->pair_by_config->size(), 6u);
  EXPECT_EQ(nfa.output_view->pair_by_config->back(), 0u);
  // Terminal 0 is final at state 2 and therefore also in {2, 3}, configuration 4; the same goes
  // for terminal 1 and state 3.
  EXPECT_EQ(*nfa.output_view->final_index, (std::vector<U32s>{{2, 4}, {3, 4}}));
}

// Random small lexers, with epsilon moves in most of them, on raw states and
// over a random quotient: the check before the context may say no only
// where the context's root signatures leave the candidate filter no pair.
TEST(TiContext, RootCandidateCheckNeverHidesARootPair) {
  std::mt19937 random(62);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  int refused = 0, paired = 0, walk_yes = 0;
  // Sizes stay tiny, up to five terminals and seven states. Seven states have at most 127
  // non-empty subsets, far below the default caps, so std::get further down does find a context.
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t terminals = 2 + below(4), n = 1 + below(7);
    std::vector<ti_test::StateSpec> specs(n);
    for (ti_test::StateSpec& spec : specs) {
      for (const char b : std::string("abc")) {
        if (below(2)) spec.moves.push_back({static_cast<std::uint8_t>(b), below(n)});
      }
      // Finals and futures are drawn independently of the moves, so the property is tested on
      // tables no consistent lexer would have.
      for (std::uint32_t t = 0; t < terminals; ++t) {
        if (below(3) == 0) spec.finals.push_back(t);
        if (below(2)) spec.futures.push_back(t);
      }
      if (below(3) == 0) spec.epsilon.push_back(below(n));
    }
    // Three rounds of four get an epsilon move out of state 0, which guarantees the powerset path.
    // The fourth has its epsilon moves removed, so the plain path is covered as well.
    if (round % 4 != 0) {
      specs[0].epsilon.push_back(below(n));
    } else {
      for (ti_test::StateSpec& spec : specs) spec.epsilon.clear();
    }
    const DFA lexer = lexer_of(terminals, specs);
    const std::array<bool, 256> selected = bytes_of(below(2) ? "abc" : "ab");
    U32s candidates;
    for (std::uint32_t t = 0; t < terminals; ++t) {
      if (below(4) != 0) candidates.push_back(t);
    }
    U32s class_by_state(n);
    std::uint32_t classes = 0;
    // State 0 opens class 0; a later state joins an existing class or opens the next, so ids have
    // no gaps. The test on s also keeps below() from dividing by zero while there is no class yet.
    for (std::uint32_t s = 0; s < n; ++s) class_by_state[s] = s > 0 && below(2) ? below(classes) : classes++;
    const StatePartition q = state_partition_from_classes(class_by_state, classes);
    for (const bool over_quotient : {false, true}) {
      const TiContext context = std::get<TiContext>(over_quotient ? ti_context_build_c(lexer, selected, q, nullptr)
                                                                  : ti_context_build(lexer, selected, nullptr));
      // The reference answer groups the candidates by the root signatures of the full context,
      // which is the work the early check is meant to avoid.
      const std::uint64_t pairs = candidate_pair_count(group_by_root_signature(candidates, context.root_signatures));
      std::string err;
      bool possible = false;
      {
        // Profiling is switched on for its text alone: the stderr line is the one sign of which
        // step inside the check gave the answer.
        const ScopedEnv profile("QUARVEL_PROFILE_L2P_TIMING", "");
        ::testing::internal::CaptureStderr();
        possible = ti_root_candidates_possible(lexer, selected, over_quotient ? &q : nullptr, candidates);
        err = ::testing::internal::GetCapturedStderr();
      }
      // A yes with no pair costs an unneeded build and is allowed. A no while a pair exists would
      // lose a merge and is the error looked for.
      EXPECT_TRUE(possible || pairs == 0) << "round " << round << " over quotient " << over_quotient;
      // The walk over reached classes answers yes only where a root pair is there.
      const bool walk_said_yes = err.find("ti_context_build_c_needed") != std::string::npos;
      EXPECT_TRUE(!walk_said_yes || (possible && pairs > 0)) << "round " << round;
      walk_yes += walk_said_yes ? 1 : 0;
      refused += possible ? 0 : 1;
      paired += pairs > 0 ? 1 : 0;
    }
  }
  // Both answers occur often enough for the property to mean something.
  EXPECT_GT(refused, 100);
  EXPECT_GT(paired, 100);
  EXPECT_GT(walk_yes, 50);
  // A single candidate cannot form a pair, so the answer is no whatever the lexer.
  EXPECT_FALSE(ti_root_candidates_possible(epsilon_lexer(), bytes_of("a"), nullptr, U32s{1}));
}

TEST(TiReuse, StateClassesFromRestrictedPairs) {
  // The values serve as labels. 4 comes first and becomes class 0, 0 becomes 1, the second 4 joins
  // class 0, and 7 becomes 2; the representatives are the states where a class first shows up.
  const ReusedTiStateClasses classes = classes_by_first_appearance(U32s{4, 0, 4, 7}, 4);
  EXPECT_EQ(classes.class_of_state, (U32s{0, 1, 0, 2}));
  EXPECT_EQ(classes.representatives, (U32s{0, 1, 3}));

  const DFA lexer = abc_lexer();
  TiContext context = context_of(lexer, "abc");
  EXPECT_EQ(reuse_ti_state_classes(context, 4), std::nullopt);  // nothing cached yet
  const std::vector<std::uint8_t> mask{1, 1, 0};
  // Storing the round is what makes the later calls succeed; before it they find an empty cache.
  store_round_outputs(context, mask, characterize_terminals_ti(mask, context));
  const std::optional<ReusedTiStateClasses> reused = reuse_ti_state_classes(context, 4);
  ASSERT_TRUE(reused);
  // State 3 loses its only terminal, 2, and shares the empty pair with no
  // other of the first four states.
  EXPECT_EQ(reused->class_of_state, (U32s{0, 1, 2, 3}));
  // The cached table has five entries, four states and the dead configuration, so six states
  // cannot be covered.
  EXPECT_EQ(reuse_ti_state_classes(context, 6), std::nullopt);  // fewer pairs than states
  EXPECT_EQ(seed_restricted_observation(context, lexer, nullptr), std::nullopt);  // no epsilon moves

  const StatePartition q = build_state_partition({0, 1, 1, 2}, 3, {0, 1, 3});
  // Outputs are cached here too, but they belong to classes of a quotient, not to raw states, so
  // reuse is refused.
  TiContext quotient = std::get<TiContext>(ti_context_build_c(lexer, bytes_of("abc"), q, nullptr));
  store_round_outputs(quotient, mask, characterize_terminals_ti(mask, quotient));
  EXPECT_EQ(reuse_ti_state_classes(quotient, 4), std::nullopt);
}

// Brute force: x and y are alike when every byte string leads both
// configurations to one restricted pair (a missing edge leads to the dead
// configuration).
bool same_restricted_futures(const TiTopology& t, std::span<const std::uint32_t> pair_of, std::uint32_t x,
                             std::uint32_t y) {
  // A pair already visited is not expanded again. Configurations are finite in number, so the
  // search ends even when the rows contain loops.
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{x, y}};
  while (!stack.empty()) {
    const auto [p, q] = stack.back();
    stack.pop_back();
    if (!seen.insert({p, q}).second) continue;
    // Comparing when a pair is taken off the stack covers the empty byte string as well, since the
    // starting pair goes through the same test.
    if (pair_of[p] != pair_of[q]) return false;
    for (int b = 0; b < 256; ++b) {
      // The row is scanned directly instead of calling topology_step, so this reference does not
      // lean on the function tested above. The dead configuration is stepped from too: it has an
      // empty row and stays where it is, and pair_of needs an entry for it.
      const auto step = [&](std::uint32_t c) {
        for (const ByteEdge& e : t.row(c))
          if (e.byte == b) return e.target;
        return t.dead();
      };
      stack.emplace_back(step(p), step(q));
    }
  }
  return true;
}

// The seeded partition of every raw state against the brute force. The
// start classes are taken as settled and stay whole, each seen as its
// representative; two of them share a class only when those
// representatives' futures agree, and with `exact` whenever they agree.
void expect_seed_matches_futures(const TiContext& context, const DFA& lexer, const StatePartition* start, bool exact) {
  const std::optional<StatePartition> seeded = seed_restricted_observation(context, lexer, start);
  ASSERT_TRUE(seeded);
  const TiTopology& t = *context.topology;
  // The borrow ends with this statement while the reference lives on, so no new round outputs may
  // be stored before the comparison is done.
  const std::vector<std::uint32_t>& pair_of = *(*context.restricted_outputs_cache.borrow())->pair_by_config;
  const std::vector<std::uint32_t>& config_of = *t.raw_to_config;
  // With a start partition a state is judged by its class representative. If 2 and 4 start in one
  // class with representative 2, both are compared as 2, even where their own futures differ.
  const auto seen_as = [&](std::uint32_t x) {
    return start == nullptr ? x : start->representatives[start->class_by_state[x]];
  };
  ASSERT_EQ(seeded->class_by_state.size(), lexer.state_count());
  for (std::uint32_t x = 0; x < lexer.state_count(); ++x) {
    for (std::uint32_t y = x + 1; y < lexer.state_count(); ++y) {
      const bool together = seeded->class_by_state[x] == seeded->class_by_state[y];
      const bool alike = same_restricted_futures(t, pair_of, config_of[seen_as(x)], config_of[seen_as(y)]);
      // Three rules of different strength follow: joined states must be alike, alike states must
      // be joined only when `exact` is set, and states that start together must stay together.
      if (together) EXPECT_TRUE(alike) << x << " and " << y << " joined";
      if (exact && alike) EXPECT_TRUE(together) << x << " and " << y << " kept apart";
      if (start != nullptr && start->class_by_state[x] == start->class_by_state[y])
        EXPECT_TRUE(together) << x << " and " << y << " split";
    }
  }
}

// A lexer without real nondeterminism, written with one epsilon move so it
// takes the powerset path: 1 and 2 end in terminals 0 and 1, 3 and 4 also,
// 5 in terminal 2; state 6 only moves on to 5. With terminal 1 inactive, 2
// and 4 see nothing and join the states that end nowhere.
DFA epsilon_written_dfa() {
  // State 7 loops on 'a' without outputs and serves as the state that sees nothing; neither it nor
  // state 6 is reached from the start.
  return lexer_of(3, {{{{'a', 1}, {'b', 2}, {'c', 5}}, {}, {0, 1, 2}},
                      {{{'a', 3}}, {0}, {0}},
                      {{{'a', 4}}, {1}, {1}},
                      {{}, {0}, {}},
                      {{}, {1}, {}},
                      {{}, {2}, {}},
                      {{}, {}, {2}, {5}},
                      {{{'a', 7}}, {}, {}}});
}

TEST(TiReuse, SeededRestrictedObservationOnPowersets) {
  const DFA lexer = epsilon_written_dfa();
  TiContext context = context_of(lexer, "abc");
  EXPECT_EQ(seed_restricted_observation(context, lexer, nullptr), std::nullopt);  // nothing cached yet
  // The masks shrink, each being part of the one before, and the same context is used throughout,
  // so a later round works on top of cached outputs from the previous one.
  for (const std::vector<std::uint8_t>& mask :
       {std::vector<std::uint8_t>{1, 1, 1}, std::vector<std::uint8_t>{1, 0, 1}, std::vector<std::uint8_t>{0, 0, 1}}) {
    SCOPED_TRACE(::testing::PrintToString(mask));
    store_round_outputs(context, mask, characterize_terminals_ti(mask, context));
    expect_seed_matches_futures(context, lexer, nullptr, true);
    // The start joins 2 and 4 and numbers the rest onwards. With terminal 1 active the two differ,
    // as 2 also has it as a future, so this checks that a settled class is kept whole.
    const StatePartition start = build_state_partition({0, 1, 2, 3, 2, 4, 5, 6}, 7, {0, 1, 2, 3, 5, 6, 7});
    expect_seed_matches_futures(context, lexer, &start, true);
  }
  // Terminal 1 off: 2 and 4 see only empty pairs, like 7.
  const std::optional<StatePartition> seeded = seed_restricted_observation(context, lexer, nullptr);
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->class_by_state[2], seeded->class_by_state[4]);
  EXPECT_EQ(seeded->class_by_state[2], seeded->class_by_state[7]);
  // State 6 has terminal 2 as a future and state 5 does not, which keeps them apart although 6
  // moves on to 5 by epsilon.
  EXPECT_NE(seeded->class_by_state[5], seeded->class_by_state[6]);

  // A real powerset: {2, 3} is no raw state's own configuration.
  const DFA nfa = epsilon_lexer();
  TiContext powerset = context_of(nfa, "a");
  for (const std::vector<std::uint8_t>& mask : {std::vector<std::uint8_t>{1, 1}, std::vector<std::uint8_t>{1, 0}}) {
    store_round_outputs(powerset, mask, characterize_terminals_ti(mask, powerset));
    // Exactness is not asked for on a real powerset: the seed may keep alike states apart there,
    // but it must not join states that differ.
    expect_seed_matches_futures(powerset, nfa, nullptr, false);
  }
}

// The pipeline keeps a settled seed instead of running its own fixpoint
// only when that fixpoint would give the seed back: checked against the
// fixpoint itself over views built for every mask, the seed's own mask
// (where the two must correspond) and the others (where terminal 1 going
// inactive joins 2, 4 and 7, so a seed settled with it active must not
// carry over).
TEST(TiReuse, SettledSeedCarriesOverOnlyWhereTheFixpointKeepsIt) {
  // The seed masks double as view masks below, so each seed is tried against its own mask and the
  // others: 18 combinations for the first lexer, with and without its start partition, and 9 for
  // the second.
  struct Case {
    DFA lexer;
    std::string bytes;
    std::vector<std::vector<std::uint8_t>> masks;
    std::vector<StatePartition> starts;
  };
  const std::vector<Case> cases{
      {epsilon_written_dfa(), "abc", {{1, 1, 1}, {1, 0, 1}, {0, 0, 1}},
       {build_state_partition({0, 1, 2, 3, 2, 4, 5, 6}, 7, {0, 1, 2, 3, 5, 6, 7})}},
      {epsilon_lexer(), "a", {{1, 1}, {1, 0}, {0, 1}}, {}}};
  std::uint64_t refused = 0;
  for (const Case& c : cases) {
    TiContext context = context_of(c.lexer, c.bytes);
    for (const std::vector<std::uint8_t>& seed_mask : c.masks) {
      store_round_outputs(context, seed_mask, characterize_terminals_ti(seed_mask, context));
      // Null means seeding without a start partition, the other entries from a given one. The
      // pointers refer to partitions owned by the case, which outlives the loop.
      std::vector<const StatePartition*> froms{nullptr};
      for (const StatePartition& start : c.starts) froms.push_back(&start);
      for (const StatePartition* from : froms) {
        const std::optional<SeededRestrictedObservation> seeded =
            seed_settled_restricted_observation(context, c.lexer, from);
        ASSERT_TRUE(seeded);
        for (const std::vector<std::uint8_t>& view_mask : c.masks) {
          SCOPED_TRACE(c.bytes + ::testing::PrintToString(seed_mask) + ::testing::PrintToString(view_mask));
          const equivalence_analysis::ActiveTerminals active(view_mask);
          const equivalence_analysis::MappedPowerset view =
              equivalence_analysis::build_relevant_powerset(c.lexer, bytes_of(c.bytes), &active, nullptr);
          // The decision uses just the state count, the settled record and the new view; it does
          // not see the mask the seed was made with.
          const bool carries =
              equivalence_analysis::restricted_observation_carries_over(c.lexer.state_count(), seeded->settled, view);
          // The fixpoint starts from the seeded partition, so getting the same partition back
          // means that running it would have changed nothing.
          const StatePartition fixpoint =
              equivalence_analysis::nfa_restricted_worklist(c.lexer.state_count(), &seeded->partition, false, 0, view);
          // The implication goes one way. Refusing a seed that would have held merely costs a
          // fixpoint run, whereas carrying one over that the fixpoint would split gives a wrong
          // partition.
          if (carries) EXPECT_EQ(fixpoint, seeded->partition);
          if (view_mask == seed_mask) EXPECT_TRUE(carries);
          refused += carries ? 0 : 1;
        }
      }
    }
  }
  // At least one refusal must occur, or a check that always says yes could not be told from a
  // working one.
  EXPECT_GT(refused, 0u);
}

TEST(TiContext, CellsRefuseConflictingBorrows) {
  TiContext context = context_of(abc_lexer(), "abc");
  {
    // Readers may overlap; a writer has to wait until the last of them is gone. The guards release
    // at the end of this block, which is why the borrows below start afresh.
    const auto reading = context.restricted_outputs_cache.borrow();
    const auto again = context.restricted_outputs_cache.borrow();
    EXPECT_EQ(stop_message([&] { context.restricted_outputs_cache.borrow_mut(); }), "already borrowed");
  }
  // While a writer holds the cell neither kind of borrow is granted. The message tells which kind
  // was attempted: a read reports a mutable borrow, a write just a borrow.
  const auto writing = context.candidate_cache.borrow_mut();
  EXPECT_EQ(stop_message([&] { context.candidate_cache.borrow(); }), "already mutably borrowed");
  EXPECT_EQ(stop_message([&] { context.candidate_cache.borrow_mut(); }), "already borrowed");
}

TEST(TiSupportQuotient, RawTablesAndUnreachedClasses) {
  const DFA lexer = abc_lexer();
  const TiContext dfa = context_of(lexer, "abc");
  // The fifth entry is the dead configuration. It shares class 2 with states 2 and 3, which have
  // no edges on the selected bytes either.
  const SharedSupportQuotient shared = make_support_quotient(*dfa.topology, U32s{0, 1, 2, 2, 2}, U32s{0, 1, 2});
  // Configurations are raw states here, so both views can point to the same tables.
  EXPECT_EQ(shared->class_of_raw_state.get(), shared->class_of_configuration.get());
  EXPECT_EQ(shared->raw_representatives.get(), shared->representatives.get());
  EXPECT_EQ(shared->raw_state_count, 4u);
  // A source class is listed once per target, unlike in the topology, where 'b' and 'c' counted
  // twice; the incoming lists below keep both bytes. Steps of class 1 into the dead configuration
  // are not listed for class 2.
  EXPECT_EQ(predecessor_lists(*shared), (std::vector<U32s>{{}, {0, 1}, {0}}));
  EXPECT_EQ(incoming_lists(*shared)[2], (std::vector<ClassEdge>{{'b', 0}, {'c', 0}}));

  const TiContext nfa = context_of(epsilon_lexer(), "a");
  const SharedSupportQuotient q = make_support_quotient(*nfa.topology, U32s{0, 1, 2, 3, 4, 5}, U32s{0, 1, 2, 3, 4, 5});
  // Classes 4 and 5 hold {2, 3} and the dead configuration, and no raw state maps to either. Their
  // raw representative is meaningless, so this flag has to be read first.
  EXPECT_EQ(*q->raw_reached, (std::vector<bool>{true, true, true, true, false, false}));
  EXPECT_EQ((*q->raw_representatives)[4], 0u);  // a placeholder only
  // Swapping 2 and 3 stays among classes that raw states reach. Swapping 2 and 4 would move a
  // reached class onto one with no raw state, and the permutation could not be expressed on raw
  // states.
  EXPECT_TRUE(raw_reached_classes_kept(*q, TranspositionPairs{{2, 3}, {3, 2}}));
  EXPECT_FALSE(raw_reached_classes_kept(*q, TranspositionPairs{{2, 4}, {4, 2}}));
}

// 0 -a-> 1 (terminal 0 final and future), 0 -b-> 2 (terminal 0 final only),
// terminal 1 only a future of the start.
DFA shape_lexer() { return lexer_of(3, {{{{'a', 1}, {'b', 2}}, {}, {0, 1}}, {{}, {0}, {0}}, {{}, {0, 2}, {}}}); }

TEST(TiCharacterization, RestrictedPairsAndShapes) {
  const DFA lexer = shape_lexer();
  TiContext context = context_of(lexer, "ab");
  // With no terminal active the outputs of each configuration shrink to the empty pair, so one
  // pair is left and it is the one observed.
  const TiCharacterization none = characterize_terminals_ti(std::vector<std::uint8_t>{0, 0, 0}, context);
  EXPECT_EQ(none.restricted_output_pairs->size(), 1u);
  EXPECT_EQ(*none.restricted_pair_by_config, (U32s{0, 0, 0, 0}));
  EXPECT_EQ(none.observed_pair_ids, U32s{0});
  EXPECT_EQ(none.observed_output_shapes, std::vector<OutputShape>(3, OutputShape{0, 0, 0}));

  const std::vector<std::uint8_t> mask{1, 2, 1};  // 2 is not active
  const TiCharacterization ch = characterize_terminals_ti(mask, context);
  // Terminal 0 is final and future at state 1 and final alone at state 2, which gives two observed
  // pairs counted under different kinds. The start, where it is just a future, is not counted,
  // since no edge leads to it.
  EXPECT_EQ(ch.observed_output_shapes[0], (OutputShape{1, 0, 1}));
  EXPECT_EQ(ch.terminal_observed_pairs[0].size(), 2u);
  EXPECT_EQ(ch.observed_output_shapes[1], (OutputShape{0, 0, 0}));
  EXPECT_EQ(ch.rounds.size(), 1u);
  // The first round of labels puts the three states and the dead configuration into one class;
  // finer rounds would have to start from there.
  EXPECT_EQ(ch.rounds[0].labels, (U32s{0, 0, 0, 0}));
  EXPECT_EQ(ch.rounds[0].representatives, U32s{0});

  // Restricting cached restricted pairs gives the uncached result, ids too.
  const std::vector<std::uint8_t> all{1, 1, 1}, fewer{1, 0, 0};
  // The stored mask covers the one asked for next, so the smaller result can be derived from
  // cached pairs instead of from the full tables. Equal ids matter because later steps refer to
  // pairs by number.
  store_round_outputs(context, all, characterize_terminals_ti(all, context));
  const TiCharacterization cached = characterize_terminals_ti(fewer, context);
  TiContext fresh = context_of(lexer, "ab");
  const TiCharacterization uncached = characterize_terminals_ti(fewer, fresh);
  EXPECT_EQ(*cached.restricted_output_pairs, *uncached.restricted_output_pairs);
  EXPECT_EQ(*cached.restricted_pair_by_config, *uncached.restricted_pair_by_config);

  const struct {
    std::optional<std::string> value;
    std::uint64_t threshold;
  } settings[] = {{"+16", 16}, {" 16 ", 16}, {"-16", 4096}, {"16x", 4096}, {"", 4096}, {"0", 0}};
  // A number followed by text is rejected as a whole instead of being read up to the text.
  for (const auto& s : settings) {
    ScopedEnv env("QUARVEL_TI_PARALLEL_DFA_MIN_STATES", s.value);
    EXPECT_EQ(ti_parallel_dfa_min_states(), s.threshold) << s.value.value_or("unset");
  }
  ScopedEnv parallel("QUARVEL_TI_PARALLEL_DFA_MIN_STATES", "0");
  // Nothing was ever stored in this context, so the run with threshold 0 computes from the full
  // tables, and its ids must equal those of the earlier run.
  EXPECT_EQ(*characterize_terminals_ti(fewer, fresh).restricted_pair_by_config, *uncached.restricted_pair_by_config);
}

TEST(TiCharacterization, FineSupportQuotientReuse) {
  TiContext context = context_of(shape_lexer(), "ab");
  // Four entries for three states and the dead configuration; 1 and 2 share a class, and 3, the
  // dead configuration, represents the last one.
  const SharedSupportQuotient q = make_support_quotient(*context.topology, U32s{0, 1, 1, 2}, U32s{0, 1, 3});
  const auto mask_of = [](std::vector<std::uint8_t> m) { return std::make_shared<const std::vector<std::uint8_t>>(m); };
  *context.support_quotient_cache.borrow_mut() = CachedSupportQuotient{mask_of({1, 1, 0}), q};
  // The cached quotient was made with terminals 0 and 1 active. Asking for terminal 0 alone stays
  // within that mask, so the same object is handed on; terminal 2 in the next request is not
  // covered.
  const TiCharacterization taken = characterize_terminals_ti(std::vector<std::uint8_t>{1, 0, 0}, context);
  EXPECT_EQ(taken.reusable_support_quotient, q);
  EXPECT_FALSE(characterize_terminals_ti(std::vector<std::uint8_t>{1, 0, 1}, context).fine_support_quotient);
  {
    // The variable acts by being present. The finer quotient is still attached to the result, but
    // it is not offered as reusable.
    ScopedEnv off("QUARVEL_TI_DISABLE_FINE_SUPPORT_QUOTIENT_REUSE", "");
    const TiCharacterization kept = characterize_terminals_ti(std::vector<std::uint8_t>{1, 0, 0}, context);
    EXPECT_TRUE(kept.fine_support_quotient);
    EXPECT_FALSE(kept.reusable_support_quotient);
  }
  // A quotient over another configuration count is not taken over.
  const TiContext other = context_of(abc_lexer(), "abc");
  *context.support_quotient_cache.borrow_mut() =
      CachedSupportQuotient{mask_of({1, 1, 1}), make_support_quotient(*other.topology, U32s{0, 0, 0, 0, 0}, U32s{0})};
  // The mask covers the request, but the table was made for five configurations and this context
  // has four, so its entries would not line up.
  EXPECT_FALSE(characterize_terminals_ti(std::vector<std::uint8_t>{1, 0, 0}, context).fine_support_quotient);
}

TEST(TiDiscovery, IdentityRoundFillsTheCachesOnlyWithCandidates) {
  TiContext context = context_of(shape_lexer(), "ab");
  const std::vector<std::uint8_t> lone{1, 0, 1};
  // With 2 as the second argument the round returns the identity partition early and leaves both
  // caches empty; the same call with no value goes on and records its mask.
  const TiMergeRound skipped = discover_terminal_interchangeability(lone, 2, context);
  EXPECT_EQ(skipped.active_before_round, lone);
  EXPECT_EQ(skipped.partition.classes, identity_ti_partition(lone).classes);
  EXPECT_FALSE(context.restricted_outputs_cache.borrow()->has_value());
  EXPECT_FALSE(context.cached_active_mask.borrow()->has_value());
  // Terminal 1 is inactive, and the two others differ: terminal 0 is final at states 1 and 2,
  // terminal 2 at state 2 alone. No candidate pair arises, so the result is again the identity,
  // without witnesses.
  const TiMergeRound round = discover_terminal_interchangeability(lone, std::nullopt, context);
  EXPECT_EQ(round.partition.classes, identity_ti_partition(lone).classes);
  EXPECT_TRUE(round.transport_witnesses.empty());
  // The round remembers its mask, but with no candidate pair it stores no
  // outputs (a round with candidates does: the discovery tests).
  EXPECT_FALSE(context.restricted_outputs_cache.borrow()->has_value());
  EXPECT_EQ(**context.cached_active_mask.borrow(), lone);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
