/*
 * Tests the filter that narrows the active terminals to groups whose members might be
 * interchangeable. Terminals are grouped by root signature, then split by the counts in their
 * output shapes, then by colour refinement over the output pairs; the steps are tested alone first
 * and then together through `run_ti_candidate_filter`. The filter may keep a pair that later
 * fails, but it must not separate one that can be certified, so random lexers compare its groups
 * with the exact pair check. Two grammar-based tests then pin the exact groups expected for
 * keywords and for JSON literals.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/candidate_filter.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <regex>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_certification.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/exact_pair_check.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_refinement.hpp"

#include "support/scoped_env.hpp"

#include "keyword_fixture.hpp"
#include "symmetric_lexers.hpp"
#include "ti_fixtures.hpp"
#include "witness_walk.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using ti_test::context_of;
using ti_test::lexer_of;
using ti_test::stop_message;
using Groups = std::vector<TerminalGroup>;

OutputPair pair_of(TerminalList finals, TerminalList futures) { return {std::move(finals), std::move(futures)}; }

// The gate compares at most k - 1 mergeable terminals per group of k with
// the active count: it declines below one in N, never at the bound itself,
// and never when N is 0 or the product would pass 64 bits.
TEST(TiCandidateFilter, PayoffGate) {
  // Each group keeps one representative, so the sizes 2, 3 and 0 give 1 + 2 + 0; the empty group
  // must count as 0 and not wrap below it.
  EXPECT_EQ(mergeable_terminal_bound(Groups{{1, 2}, {3, 4, 5}, {}}), 3u);
  const struct {
    std::uint64_t mergeable, active, per_candidate;
    bool declines;
  } cases[] = {
      {6, 125, 16, true},  {8, 128, 16, false}, {8, 129, 16, true}, {12, 34, 16, false},
      {6, 125, 0, false},  {1, 2, 2, false},    {1, 3, 2, true}, {1ULL << 62, 100, 8, false},
  };
  // With N = 16, 6 candidates cover 96 of 125 active terminals and the gate declines, while 8
  // cover exactly 128. In the last case 2^62 * 8 would wrap to 0 and look smaller than 100.
  for (const auto& c : cases) {
    EXPECT_EQ(ti_payoff_declines(c.mergeable, c.active, c.per_candidate), c.declines)
        << c.mergeable << " of " << c.active << " against 1 in " << c.per_candidate;
  }
  const struct {
    std::optional<std::string> value;
    std::uint64_t per_candidate;
  } settings[] = {{std::nullopt, 16}, {"0", 0}, {" +32 ", 32}, {"many", 16}};
  // Zero is kept as a real value here, because it turns the gate off; only unset or unreadable
  // text gives 16.
  for (const auto& c : settings) {
    const test_support::ScopedEnv env("QUARVEL_TI_PAYOFF_ACTIVE_PER_CANDIDATE", c.value);
    EXPECT_EQ(ti_payoff_active_per_candidate(), c.per_candidate) << c.value.value_or("unset");
  }
}

TEST(TiCandidateFilter, OutputHypergraphSplits) {
  const struct {
    const char* what;
    std::vector<OutputPair> pairs;
    Groups groups;
    // Counts every terminal id the pairs may name, grouped or not, which is why some cases need 6
    // for a single group of two.
    std::uint32_t terminals;
    // Terminals left alone are dropped, so an empty list means that every group fell apart.
    Groups exact;
  } cases[] = {
      {"symmetric in every pair", {pair_of({0, 1}, {}), pair_of({}, {0, 1, 2}), pair_of({2}, {})}, {{0, 1}}, 3,
       {{0, 1}}},
      {"final against future only", {pair_of({0}, {1})}, {{0, 1}}, 2, {}},
      {"three split into two and one", {pair_of({0}, {}), pair_of({1}, {}), pair_of({2}, {3})}, {{0, 1, 2}}, 4,
       {{0, 1}}},
      {"classes in colour order", {pair_of({0}, {}), pair_of({2}, {}), pair_of({}, {1}), pair_of({}, {3})},
       {{0, 1, 2, 3}}, 4, {{0, 2}, {1, 3}}},
      {"a terminal outside the groups by its own colour", {pair_of({0}, {4}), pair_of({1}, {5})}, {{0, 1}}, 6, {}},
      {"the same outside terminal", {pair_of({0}, {4}), pair_of({1}, {4})}, {{0, 1}}, 6, {{0, 1}}},
      {"both sides against one side", {pair_of({0}, {0}), pair_of({1}, {})}, {{0, 1}}, 2, {}},
      {"groups stay apart", {pair_of({0, 1, 2, 3}, {})}, {{0, 1}, {2, 3}}, 4, {{0, 1}, {2, 3}}},
      // 0 and 1 tell apart only in the second round, through 2 and 3.
      {"a difference two steps away", {pair_of({0, 2}, {}), pair_of({1, 3}, {}), pair_of({2}, {4}), pair_of({3}, {})},
       {{0, 1}, {2, 3}}, 5, {}},
  };
  // Each round before the last must split a colour, and there can be no more colours than
  // terminals, which bounds the number of rounds.
  for (const auto& c : cases) {
    std::uint64_t rounds = 0;
    EXPECT_EQ(split_by_output_hypergraph(c.pairs, c.groups, c.terminals, rounds), c.exact) << c.what;
    EXPECT_GE(rounds, 1u) << c.what;
    EXPECT_LE(rounds, c.terminals) << c.what;
  }
  std::uint64_t rounds = 0;
  // Without groups there is nothing to split, so no round runs.
  EXPECT_EQ(split_by_output_hypergraph({}, {}, 3, rounds), Groups{});
  EXPECT_EQ(rounds, 0u);
  // The split of the first round is confirmed by a second.
  const std::vector<OutputPair> one{pair_of({0}, {1})};
  split_by_output_hypergraph(one, Groups{{0, 1}}, 2, rounds);
  EXPECT_EQ(rounds, 2u);
  // With a count of 1 only terminal 0 is in range, yet the pair and the group both name 1. The
  // test requires a stop but leaves its wording open.
  EXPECT_NE(stop_message([&] { split_by_output_hypergraph(one, Groups{{0, 1}}, 1, rounds); }), "");
}

TEST(TiCandidateFilter, SupportShapesAndRootSignatures) {
  // Entry i is the shape of terminal i, and its last number is the "both" count.
  const std::vector<OutputShape> shapes{{1, 0, 1}, {1, 0, 2}, {1, 0, 1}, {0, 3, 0}, {0, 3, 0}};
  EXPECT_EQ(split_by_support_shape(Groups{{0, 1, 2}}, shapes), (Groups{{0, 2}}));  // the "both" count splits
  // Groups come out by ascending shape, not by terminal: {0, 3, 0} sorts before {1, 0, 1}.
  // Terminal 1 is alone with its shape and is dropped.
  EXPECT_EQ(split_by_support_shape(Groups{{0, 1, 2, 3, 4}}, shapes), (Groups{{3, 4}, {0, 2}}));  // shape order
  EXPECT_EQ(stop_message([&] { split_by_support_shape(Groups{{0, 7}}, shapes); }),
            "TI candidate terminal must have an observed-output support shape");
  const std::vector<RootSignature> roots{{{3}, {}}, {{1, 2}, {4}}, {{3}, {}}, {{1, 2}, {}}, {{1, 2}, {4}}};
  // Groups follow the order of the signatures, so {1, 2} comes before {3}. Unlike the shape split,
  // this step keeps the lone terminal 3.
  EXPECT_EQ(group_by_root_signature(std::vector<std::uint32_t>{0, 1, 2, 3, 4}, roots),
            (Groups{{3}, {1, 4}, {0, 2}}));
  EXPECT_EQ(stop_message([&] { group_by_root_signature(std::vector<std::uint32_t>{5}, roots); }),
            "TI candidate terminal must have a root signature");
  // A group of k holds k(k - 1)/2 pairs: 3 + 1 + 0 + 0.
  EXPECT_EQ(candidate_pair_count(Groups{{1, 2, 3}, {4, 5}, {6}, {}}), 4u);
}

// Over "qz": 0 -q-> 5 -z-> 6, where 0 and 1 may still end; off the selected
// bytes 1 -z-> 3 ends 0 (and 2 when `with_two`) and 2 -z-> 4 ends 1.
automata::lexer::DFA filter_lexer(bool with_two) {
  // Each row is one state, given as moves, finals and futures. A state's number is its row
  // position, so inserting a row would shift the targets of the moves.
  return lexer_of(3, {{{{'A', 1}, {'B', 2}, {'q', 5}}, {}, {}},
                      {{{'z', 3}}, {}, {}},
                      {{{'z', 4}}, {}, {}},
                      {{}, with_two ? std::vector<std::uint32_t>{0, 2} : std::vector<std::uint32_t>{0}, {}},
                      {{}, {1}, {}},
                      {{{'z', 6}}, {}, {}},
                      {{}, {}, {0, 1}}});
}

TEST(TiCandidateFilter, RoundsOnHandMadeLexers) {
  const std::vector<std::uint8_t> all{1, 1, 1};
  const std::vector<std::uint32_t> active{0, 1, 2};
  {
    const TiContext context = context_of(filter_lexer(false), "qz");
    // From state 0 the selected bytes lead only through 5 to 6, where 0 and 1 are both futures.
    // Terminal 2 appears in no output, so it does not join them.
    const CandidateFilterResult r = run_ti_candidate_filter(active, all, context, false);
    EXPECT_EQ(r.groups, (Groups{{0, 1}}));
    ASSERT_TRUE(r.characterization);
    EXPECT_EQ(r.stats.root_candidate_pairs, 1u);
    EXPECT_EQ(r.stats.structural_candidate_groups, 1u);
    EXPECT_EQ(r.stats.exact_candidate_pairs, 1u);
    EXPECT_EQ(r.stats.group_size_histogram, (std::map<std::uint64_t, std::uint64_t>{{2, 1}}));
  }
  {
    // Equal shapes; 0 ends beside 2 where 1 ends alone.
    const TiContext context = context_of(filter_lexer(true), "qz");
    const CandidateFilterResult r = run_ti_candidate_filter(active, all, context, false);
    // The shapes only count outputs, so this pair survives the structural step and is separated by
    // the output pairs. The characterization is still returned although no group is left.
    EXPECT_EQ(r.characterization->observed_output_shapes[0], r.characterization->observed_output_shapes[1]);
    EXPECT_EQ(r.groups, Groups{});
    EXPECT_EQ(r.stats.structural_candidate_pairs, 1u);
    EXPECT_EQ(r.stats.exact_candidate_pairs, 0u);
  }
  {
    // Pairwise different root signatures: no characterization at all.
    const TiContext context =
        context_of(lexer_of(2, {{{{'q', 1}, {'z', 2}}, {}, {}}, {{}, {0}, {}}, {{}, {1}, {}}}), "qz");
    const CandidateFilterResult r =
        run_ti_candidate_filter(std::vector<std::uint32_t>{0, 1}, std::vector<std::uint8_t>{1, 1}, context, true);
    // Code that uses the result must therefore check for a characterization before reading it.
    EXPECT_FALSE(r.characterization);
    EXPECT_EQ(r.stats.root_candidate_pairs, 0u);
    EXPECT_TRUE(r.groups.empty());
  }
}

TEST(TiCandidateFilter, ProfileLine) {
  const TiContext context = context_of(filter_lexer(false), "qz");
  CandidateFilterResult r = run_ti_candidate_filter(std::vector<std::uint32_t>{0, 1, 2},
                                                    std::vector<std::uint8_t>{1, 1, 1}, context, true);
  // The elapsed time varies between runs, so only its format with three decimals is checked here.
  const std::string timed = candidate_filter_profile_fields(r, context, 3, TiClock::now());
  EXPECT_TRUE(std::regex_search(timed, std::regex(" candidate_filter_total_ms=[0-9]+\\.[0-9]{3} "))) << timed;
  // Clearing the measured times makes the whole line below comparable as fixed text.
  r.stats.structural_filter_ms = r.stats.dfa_setup_ms = r.stats.output_shape_filter_ms =
      r.stats.output_hypergraph_filter_ms = 0;
  // Passing the start time as the end makes the total zero. The four sparse edges are 0 to 5, 1 to
  // 3, 2 to 4 and 5 to 6; the moves on A and B are not selected, so no state has more than one.
  EXPECT_EQ(candidate_filter_profile_fields(r, context, 3, r.started),
            "active=3 raw_states=7 discovery_states=7 selected_bytes=2 sparse_edges=4 max_outdegree=1 "
            "root_observed_states=2 root_candidate_pairs=1 structural_colors=0 structural_candidate_groups=1 "
            "structural_candidate_pairs=1 observed_output_candidate_groups=1 output_hypergraph_rounds=1 "
            "exact_candidate_pairs=1 group_size_histogram={2: 1} topology_ms=0.000 candidate_filter_total_ms=0.000 "
            "structural_filter_ms=0.000 dfa_setup_ms=0.000 output_shape_filter_ms=0.000 "
            "output_hypergraph_filter_ms=0.000");
}

// The filter keeps only invariants of an exchange: two terminals that the
// exact pair check certifies (with a map the walk accepts) always share an
// exact group, and on an unchanged lexer all members do.
TEST(TiCandidateFilter, CertifiedPairsShareAGroup) {
  // The fixed seed repeats the same lexers on every run, which the minimum counts at the end rely
  // on.
  std::mt19937 rng(2205);
  int certified = 0, split = 0;
  for (int trial = 0; trial < 300; ++trial) {
    // Cycles through 2, 3 and 4 members, numbered 0 to k - 1. Terminal k is active as well but is
    // not one of the members compared below.
    const std::uint32_t k = 2 + trial % 3;
    const ti_test::SymmetricLexer sym = ti_test::symmetric_lexer(rng, k, trial % 2 == 1, trial % 4 == 3);
    const TiContext context = context_of(sym.lexer, "ab");
    const std::vector<std::uint8_t> mask(k + 1, 1);
    std::vector<std::uint32_t> active(k + 1);
    for (std::uint32_t t = 0; t <= k; ++t) active[t] = t;
    const CandidateFilterResult r = run_ti_candidate_filter(active, mask, context, false);
    // -1 marks a terminal that the filter put in no group.
    std::vector<std::int64_t> group_of(k + 1, -1);
    for (std::size_t g = 0; g < r.groups.size(); ++g) {
      for (const std::uint32_t t : r.groups[g]) group_of[t] = static_cast<std::int64_t>(g);
    }
    if (!sym.mutated) {
      // Checked first because members that were all left out would otherwise agree with each other
      // on -1.
      EXPECT_NE(group_of[0], -1) << trial;
      for (std::uint32_t m = 1; m < k; ++m) EXPECT_EQ(group_of[m], group_of[0]) << trial;
    }
    // Built separately because the filter's result can lack a characterization, and the pair check
    // must run either way.
    TiCharacterization ch = characterize_terminals_ti(mask, context);
    for (std::uint32_t a = 0; a < k; ++a) {
      for (std::uint32_t b = a + 1; b < k; ++b) {
        const std::optional<ScannerCoordinateMap> map = exact_pair_check(ch, a, b);
        // A refused pair says nothing against the filter, which may group terminals that are not
        // interchangeable. It is only counted.
        if (!map) {
          ++split;
          continue;
        }
        ++certified;
        EXPECT_TRUE(ti_test::witness_passes(ch, a, b, *map)) << trial;
        // The test against -1 is needed because two ungrouped terminals would compare equal.
        EXPECT_TRUE(group_of[a] != -1 && group_of[a] == group_of[b]) << trial << ": " << a << " " << b;
      }
    }
  }
  // The trials give 100 * (1 + 3 + 6) = 1000 pairs. These minimums keep the test from passing when
  // hardly any pair is certified or refused.
  EXPECT_GT(certified, 200);
  EXPECT_GT(split, 20);
}

// Every keyword ends in one exact group, and no other terminal joins it.
TEST(TiCandidateFilter, KeywordsFormOneGroup) {
  const ti_test::KeywordGrammar g = ti_test::keyword_grammar(ti_test::colour_words());
  const TiContext context = context_of(g.lexer(), ti_test::KEYWORD_BYTES);
  const std::vector<std::uint8_t> mask(g.lexer().group_count(), 1);
  std::vector<std::uint32_t> active(mask.size());
  for (std::uint32_t t = 0; t < active.size(); ++t) active[t] = t;
  const CandidateFilterResult r = run_ti_candidate_filter(active, mask, context, false);
  // Comparing the whole list shows both that no keyword is missing and that no other terminal or
  // group remains.
  EXPECT_EQ(r.groups, Groups{g.keywords});
  const std::uint64_t n = g.keywords.size();
  EXPECT_EQ(r.stats.exact_candidate_pairs, n * (n - 1) / 2);
  EXPECT_EQ(r.stats.group_size_histogram, (std::map<std::uint64_t, std::uint64_t>{{n, 1}}));
}

// The JSON grammar over the bytes that are neither letters nor digits: its
// three literals are the one exact group, and the cone certificate takes
// them at once with maps the walk accepts.
TEST(TiCandidateFilter, TheLiteralsOfTheJsonGrammar) {
  const testing::GrammarFixture g = testing::grammar_fixture(testing::demo_json_qvel());
  const automata::lexer::DFA& lexer = g.tokenizer->dfa();
  std::string bytes;
  // Covers printable ASCII. With letters left out, the bytes that spell true, false and null
  // cannot be followed from the start state.
  for (int b = 32; b < 127; ++b) {
    if (std::isalnum(b) == 0) bytes += static_cast<char>(b);
  }
  TerminalGroup literals;
  for (const char* word : {"true", "false", "null"}) {
    const std::set<std::uint64_t> accepted = automata::lexer::testing::accepted_groups(lexer, word);
    // The terminal ids are found by running the lexer on each word, and exactly one match is
    // needed before the first is taken as the literal's id.
    ASSERT_EQ(accepted.size(), 1u) << word;
    literals.push_back(static_cast<std::uint32_t>(*accepted.begin()));
  }
  // The ids were collected in word order, while the comparison below expects the group in
  // ascending order.
  std::sort(literals.begin(), literals.end());
  const TiContext context = context_of(lexer, bytes);
  const std::vector<std::uint8_t> mask(lexer.group_count(), 1);
  std::vector<std::uint32_t> active(mask.size());
  for (std::uint32_t t = 0; t < active.size(); ++t) active[t] = t;
  CandidateFilterResult r = run_ti_candidate_filter(active, mask, context, false);
  ASSERT_EQ(r.groups, Groups{literals});
  TiCharacterization& ch = *r.characterization;
  // Must run before the cone check, which reads the quotient stored in the characterization by
  // this call.
  build_support_quotient(ch);
  const std::optional<ConeCorrespondence> certificate =
      check_candidate_cone(ch, *ch.reusable_support_quotient, literals);
  ASSERT_TRUE(certificate);
  // The certificate covers all three literals together, so the maps derived from it are checked as
  // a batch and not pair by pair.
  EXPECT_TRUE(ti_test::batch_maps_pass(context, ch, literals, *certificate));
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
