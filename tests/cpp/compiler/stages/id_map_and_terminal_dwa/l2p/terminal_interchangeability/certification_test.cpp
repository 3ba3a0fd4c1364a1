#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/exact_pair_check.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/batch_checks.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/certify_pair.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/pair_certification.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/transposition.hpp"
#include "../../stage_test_support.hpp"
#include "support/scoped_env.hpp"
#include "ti_fixtures.hpp"
#include "witness_walk.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::lexer::DFA;
using test_support::ScopedEnv;
using ti_test::bytes_of;
using ti_test::context_of;
using ti_test::lexer_of;
using ti_test::stop_message;
using ti_test::walk_passes;
using ti_test::witness_passes;
using U32s = std::vector<std::uint32_t>;

TerminalList set_of(std::initializer_list<std::uint32_t> ids) { return TerminalList(ids); }

TEST(TiTransposition, SwapExamples) {
  EXPECT_EQ(substitute_terminal_in_set(set_of({1, 3, 5}), std::pair{3u, 9u}), set_of({1, 5, 9}));
  EXPECT_EQ(substitute_terminal_in_set(set_of({1, 3, 9}), std::pair{3u, 9u}), set_of({1, 3, 9}));
  EXPECT_EQ(substitute_terminal_in_set(set_of({1, 5}), std::pair{3u, 9u}), set_of({1, 5}));
  EXPECT_EQ(substitute_terminal_in_set(set_of({1, 3}), std::nullopt), set_of({1, 3}));

  // The comparison that builds no set answers as the substitution does,
  // over every pair of sets of {0..3} and every exchange of two of 0..4.
  std::vector<TerminalList> sets;
  for (std::uint32_t bits = 0; bits < 16; ++bits) {
    TerminalList set;
    for (std::uint32_t t = 0; t < 4; ++t) {
      if ((bits >> t & 1) != 0) set.push_back(t);
    }
    sets.push_back(set);
  }
  int equal = 0;
  for (const TerminalList& from : sets) {
    for (const TerminalList& to : sets) {
      for (std::uint32_t a = 0; a < 5; ++a) {
        for (std::uint32_t b = 0; b < 5; ++b) {
          const bool expected = substitute_terminal_in_set(from, std::pair{a, b}) == to;
          EXPECT_EQ(equal_after_exchange(from, to, a, b), expected) << a << " " << b;
          equal += expected ? 1 : 0;
        }
      }
    }
  }
  EXPECT_GT(equal, 300);  // most substitutions stay among the sets

  const std::vector<OutputPair> base{{}, {set_of({0}), set_of({1})}, {set_of({0, 1}), set_of({})},
                                     {set_of({1}), set_of({0})}, {set_of({0}), set_of({})}, {set_of({2}), set_of({0})}};
  absl::flat_hash_map<OutputPair, std::uint32_t, OutputPairHash> lookup;
  for (std::uint32_t i = 0; i < base.size(); ++i) lookup.emplace(base[i], i);
  SupportTransposition t{.base_pairs = &base, .pair_lookup = &lookup, .left = 0, .right = 1};
  EXPECT_EQ(apply_support_transposition(t, 1), 3u);  // a final, b future: becomes the existing pair 3
  EXPECT_EQ(apply_support_transposition(t, 2), 2u);  // both in one list: unchanged
  EXPECT_EQ(apply_support_transposition(t, 4), 6u);  // ({1}, {}) is new
  EXPECT_EQ(apply_support_transposition(t, 5), 7u);  // ({2}, {1}) is new too
  EXPECT_EQ(apply_support_transposition(t, 4), 6u);  // remembered
  EXPECT_EQ(t.extra_pairs.size(), 2u);
  // Two pairs that become one new pair share its id.
  const std::vector<OutputPair> twins{{}, {set_of({0}), set_of({})}, {set_of({0}), set_of({})}};
  SupportTransposition u{.base_pairs = &twins, .pair_lookup = nullptr, .left = 0, .right = 1};
  EXPECT_EQ(apply_support_transposition(u, 1), 3u);
  EXPECT_EQ(apply_support_transposition(u, 2), 3u);
}

bool all_reachable(const TiTopology& t) {
  std::vector<bool> seen(t.discovery_states, false);
  std::vector<std::uint32_t> stack{t.start_config};
  seen[t.start_config] = true;
  while (!stack.empty()) {
    const std::uint32_t c = stack.back();
    stack.pop_back();
    for (const ByteEdge& e : t.row(c)) {
      if (!seen[e.target]) {
        seen[e.target] = true;
        stack.push_back(e.target);
      }
    }
  }
  return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
}

// Hand-made topologies: symmetric futures after 'q'; 'x' and 'y' then end
// one terminal each, which the exchange cannot match; states 5 and 6, out
// of the root's reach, end 0 and 1 after 'q' and swap places in the map.
TEST(TiExactPairCheck, HandMadeTopologies) {
  const DFA lexer = lexer_of(2, {{{{'q', 1}}, {}, {0, 1}},
                                 {{{'x', 2}, {'y', 3}}, {}, {0, 1}},
                                 {{}, {0}, {}},
                                 {{}, {1}, {}},
                                 {{}, {}, {}},
                                 {{{'q', 2}}, {}, {0}},
                                 {{{'q', 3}}, {}, {1}}});
  const std::vector<std::uint8_t> both{1, 1};
  {
    const TiContext context = context_of(lexer, "q");
    TiCharacterization ch = characterize_terminals_ti(both, context);
    const std::optional<ScannerCoordinateMap> map = exact_pair_check(ch, 0, 1);
    ASSERT_TRUE(map);
    EXPECT_TRUE(witness_passes(ch, 0, 1, *map));
    EXPECT_EQ(map_scanner_coordinate(*map, 5), 6u);
    EXPECT_EQ(map_scanner_coordinate(*map, 6), 5u);
    EXPECT_EQ(map_scanner_coordinate(*map, 0), 0u);
  }
  const TiContext context = context_of(lexer, "qxy");
  TiCharacterization ch = characterize_terminals_ti(both, context);
  EXPECT_FALSE(walk_passes(ch, 0, 1, 0, 0));
  EXPECT_FALSE(exact_pair_check(ch, 0, 1));
  // Only terminal 0 active: exchanging it with an inactive one changes what
  // the walk sees, exchanging two inactive ones changes nothing.
  TiCharacterization one = characterize_terminals_ti(std::vector<std::uint8_t>{1, 0}, context);
  EXPECT_FALSE(exact_pair_check(one, 0, 1));
}

// Random lexers whose outputs within the root's reach are made symmetric in
// terminals 0 and 1 half of the time: every map passes the walk check, a
// map comes only when the walk from the root passes, and always when it
// passes and the root reaches every configuration.
TEST(TiExactPairCheck, WitnessOracleOnRandomLexers) {
  std::mt19937 rng(1103);
  int certified = 0, complete = 0, by_transposition = 0, by_pair_test = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::uint32_t n = 2 + rng() % 7, terminals = 3;
    std::vector<ti_test::StateSpec> states(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint8_t b : {'a', 'b'}) {
        if (rng() % 4 != 0) states[s].moves.push_back({b, static_cast<std::uint32_t>(rng() % n)});
      }
      for (std::uint32_t t = 0; t < terminals; ++t) {
        if (rng() % 3 == 0) states[s].finals.push_back(t);
        if (rng() % 3 == 0) states[s].futures.push_back(t);
      }
      if (trial % 4 == 3 && rng() % 5 == 0) states[s].epsilon.push_back(static_cast<std::uint32_t>(rng() % n));
      if (trial % 2 == 0) {
        for (auto* list : {&states[s].finals, &states[s].futures}) {
          const bool has = std::count(list->begin(), list->end(), 0u) + std::count(list->begin(), list->end(), 1u) > 0;
          std::erase_if(*list, [](std::uint32_t t) { return t < 2; });
          if (has && (s % 3 != 2 || rng() % 2)) list->insert(list->begin(), {0u, 1u});
          std::sort(list->begin(), list->end());
        }
      }
    }
    const DFA lexer = lexer_of(terminals, states);
    const TiContext context = context_of(lexer, "ab");
    std::vector<std::uint8_t> mask{1, 1, static_cast<std::uint8_t>(rng() % 2)};
    TiCharacterization ch = characterize_terminals_ti(mask, context);
    const TiTopology& t = *context.topology;
    const bool root_passes = walk_passes(ch, 0, 1, t.start_config, t.start_config);
    const std::optional<ScannerCoordinateMap> map = exact_pair_check(ch, 0, 1);
    if (map) {
      ++certified;
      EXPECT_TRUE(root_passes) << "trial " << trial;
      EXPECT_TRUE(witness_passes(ch, 0, 1, *map)) << "trial " << trial;
    }
    if (root_passes && all_reachable(t)) {
      ++complete;
      EXPECT_TRUE(map) << "trial " << trial;
    }
    if (const std::optional<ScannerCoordinateMap> transposed = certify_pair_by_support_transposition(ch, 0, 1)) {
      ++by_transposition;
      EXPECT_TRUE(root_passes) << "trial " << trial;
      EXPECT_TRUE(witness_passes(ch, 0, 1, *transposed)) << "trial " << trial;
    }
    {
      TiCharacterization prepared = characterize_terminals_ti(mask, context);
      build_support_quotient(prepared);
      get_or_build_canonical_identity(prepared);
      build_first_round_counts(prepared);
      PairScratch scratch = make_pair_scratch(prepared);
      const PairCertificate cert = certify_pair(prepared, scratch, 0, collect_terminal_support(prepared, 0), 1, {}, {});
      EXPECT_EQ(cert.witness.has_value(), cert.outcome == PairOutcome::SameObservations ||
                                              cert.outcome == PairOutcome::TranspositionCertified);
      if (cert.witness) {
        ++by_pair_test;
        EXPECT_TRUE(root_passes) << "trial " << trial;
        EXPECT_TRUE(witness_passes(prepared, 0, 1, *cert.witness)) << "trial " << trial;
      }
    }
    // The canonical identity is a witness of the exchange of a terminal
    // with itself.
    const ScannerCoordinateMap identity = get_or_build_canonical_identity(ch);
    EXPECT_TRUE(witness_passes(ch, 2, 2, identity)) << "trial " << trial;
  }
  EXPECT_GT(certified, 40);
  EXPECT_GT(complete, 20);
  EXPECT_GT(by_transposition, 20);
  EXPECT_GT(by_pair_test, 20);
}

TEST(TiPairCertification, DirectTranspositions) {
  using Support = TerminalQuotientSupport;
  using Pairs = TranspositionPairs;
  const struct {
    Support a, b;
    std::optional<Pairs> pairs;
  } cases[] = {
      {{{1, 3}, {4, 1}}, {{1, 3}, {4, 1}}, Pairs{}},                      // equal supports: the identity
      {{{2, 1}}, {{2, 2}}, std::nullopt},                                 // one role differs, unmatched
      {{{2, 1}, {5, 2}}, {{3, 1}, {6, 2}}, Pairs{{2, 3}, {3, 2}, {5, 6}, {6, 5}}},
      {{{2, 1}, {3, 1}}, {{3, 2}, {4, 1}, {5, 2}}, std::nullopt},         // 3 would go to two classes
  };
  for (const auto& c : cases) EXPECT_EQ(pair_support_differences(c.a, c.b), c.pairs);
  EXPECT_EQ(transposed_class(Pairs{{2, 3}, {3, 2}}, 3), 2u);
  EXPECT_EQ(transposed_class(Pairs{{2, 3}, {3, 2}}, 4), 4u);
}

// Terminal 0's side: raw 7 -x-> 8 -b,c-> 9, 10 (final 0) and the mirrors 11,
// 12, 13 of raw 3, 4, 2. Terminal 1's side: raw 1 =eps=> 2, so the
// configuration {1, 2} reads x into the powerset configuration {3, 4},
// which no raw state has as its own, and whose moves mirror those of raw
// 8. Every target of a final state reads z into 14, where both terminals
// may still end. Exchanging 0 and 1 needs 8's class to go onto {3, 4}'s:
// raw state 8 would then be sent to a placeholder raw state.
DFA placeholder_lexer() {
  return lexer_of(2, {{{}, {}, {}},
                      {{{'x', 3}}, {}, {}, {2}},
                      {{{'x', 4}}, {}, {}},
                      {{{'b', 5}}, {}, {}},
                      {{{'c', 6}}, {}, {}},
                      {{{'z', 14}}, {1}, {}},
                      {{{'z', 14}}, {1}, {}},
                      {{{'x', 8}}, {}, {}},
                      {{{'b', 9}, {'c', 10}}, {}, {}},
                      {{{'z', 14}}, {0}, {}},
                      {{{'z', 14}}, {0}, {}},
                      {{{'b', 9}}, {}, {}},
                      {{{'c', 10}}, {}, {}},
                      {{{'x', 12}}, {}, {}},
                      {{}, {}, {0, 1}}});
}

TEST(TiPairCertification, NoRawStateGoesToAPlaceholder) {
  const TiContext context = context_of(placeholder_lexer(), "bcxz");
  const TiTopology& t = *context.topology;
  ASSERT_TRUE(t.raw_powerset);
  TiCharacterization ch = characterize_terminals_ti(std::vector<std::uint8_t>{1, 1}, context);
  ensure_terminal_quotient_support(ch, 0);
  ensure_terminal_quotient_support(ch, 1);
  const SupportQuotient& q = *ch.reusable_support_quotient;
  const std::optional<TranspositionPairs> searched = search_support_transposition(
      ch, 0, 1, *(*ch.terminal_quotient_supports)[0], *(*ch.terminal_quotient_supports)[1]);
  ASSERT_TRUE(searched);  // the rows and outputs do correspond
  const std::uint32_t raw8 = (*q.class_of_raw_state)[8];
  const std::uint32_t image = transposed_class(*searched, raw8);
  EXPECT_FALSE((*q.raw_reached)[image]);
  // Through the placeholder the map would send raw 8 where the walk fails.
  EXPECT_FALSE(walk_passes(ch, 0, 1, (*t.raw_to_config)[8], (*t.raw_to_config)[(*q.raw_representatives)[image]]));
  EXPECT_FALSE(certify_pair_by_support_transposition(ch, 0, 1));
  EXPECT_FALSE(certify_support_transposition(ch, 0, 1));
  EXPECT_FALSE(exact_pair_check(ch, 0, 1));
}

TEST(TiExactPairCheck, FallbackSetting) {
  const TiContext context = context_of(lexer_of(1, {{{}, {0}, {}}}), "a");
  const TiCharacterization ch = characterize_terminals_ti(std::vector<std::uint8_t>{1}, context);
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, true}, {"", true}, {" TRUE ", true}, {"1", true}, {"0", false}, {"yes", false}};
  for (const auto& c : cases) {
    ScopedEnv env("QUARVEL_TI_EXACT_PAIR_FALLBACK", c.value);
    EXPECT_EQ(ti_exact_pair_fallback_enabled(ch), c.on) << c.value.value_or("unset");
  }
}

// Quoted keywords as keys and values: over the bytes of the tokens that
// hold no letter (the quote and the marks), every keyword looks alike, and
// both pair tests certify every keyword pair with a map the walk accepts.
TEST(TiPairCertification, EveryKeywordPairOfTheKeywordGrammar) {
  const std::vector<std::string> words{"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi", "rho", "sigma", "tau", "upsilon", "phi", "chi", "psi", "omega"};
  std::string keys;
  for (const std::string& w : words) keys += std::string(keys.empty() ? "" : " | ") + "\"\\\"" + w + "\\\"\"";
  const testing::GrammarFixture g = testing::grammar_fixture(
      "start obj; nt obj ::= \"{\" pairs \"}\"; nt pairs ::= pair | pairs \",\" pair; "
      "nt pair ::= key \":\" value; nt value ::= key | obj; nt key ::= " + keys + ";");
  const DFA& lexer = g.tokenizer->dfa();
  std::vector<std::uint32_t> keywords;
  for (const std::string& w : words) {
    const std::set<std::uint64_t> accepted = automata::lexer::testing::accepted_groups(lexer, "\"" + w + "\"");
    ASSERT_EQ(accepted.size(), 1u) << w;
    keywords.push_back(static_cast<std::uint32_t>(*accepted.begin()));
  }
  EXPECT_EQ(std::set<std::uint32_t>(keywords.begin(), keywords.end()).size(), words.size());
  const ScopedEnv verify("QUARVEL_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY", "");
  const TiContext context = context_of(lexer, "\"{}:,");
  TiCharacterization ch = characterize_terminals_ti(std::vector<std::uint8_t>(lexer.group_count(), 1), context);
  build_support_quotient(ch);
  get_or_build_canonical_identity(ch);
  build_first_round_counts(ch);
  for (std::size_t i = 1; i < keywords.size(); ++i) {
    const std::uint32_t a = keywords[0], b = keywords[i];
    const std::optional<ScannerCoordinateMap> transposed = certify_pair_by_support_transposition(ch, a, b);
    ASSERT_TRUE(transposed) << words[i];
    EXPECT_TRUE(witness_passes(ch, a, b, *transposed)) << words[i];
    PairScratch scratch = make_pair_scratch(ch);
    const PairCertificate cert = certify_pair(ch, scratch, a, collect_terminal_support(ch, a), b, {}, {});
    ASSERT_TRUE(cert.witness) << words[i];
    EXPECT_TRUE(witness_passes(ch, a, b, *cert.witness)) << words[i];
    const std::optional<ScannerCoordinateMap> exact = exact_pair_check(ch, a, b);
    ASSERT_TRUE(exact) << words[i];
    EXPECT_TRUE(witness_passes(ch, a, b, *exact)) << words[i];
  }
  // A direct batch of all keywords, each member's list the image of the
  // first keyword's support under its pair's transposition: every map
  // passes the walk.
  const TerminalQuotientSupport& first = *(*ch.terminal_quotient_supports)[keywords[0]];
  std::vector<std::vector<std::uint64_t>> lists;
  for (const std::uint32_t k : keywords) {
    const std::optional<TranspositionPairs> pairs =
        pair_support_differences(first, *(*ch.terminal_quotient_supports)[k]);
    ASSERT_TRUE(pairs);
    std::vector<std::uint64_t> list;
    for (const SupportEntry& e : first) list.push_back(transposed_class(*pairs, e.support_class));
    lists.push_back(std::move(list));
  }
  const std::optional<std::vector<ScannerCoordinateMap>> batch =
      build_direct_batch_witnesses(*context.topology, *ch.reusable_support_quotient, lists, lists.size(), lists.size());
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), keywords.size() - 1);
  for (std::size_t i = 1; i < keywords.size(); ++i) {
    EXPECT_TRUE(witness_passes(ch, keywords[0], keywords[i], (*batch)[i - 1])) << words[i];
  }
  EXPECT_FALSE(build_direct_batch_witnesses(*context.topology, *ch.reusable_support_quotient, lists, 1, 1));
  EXPECT_FALSE(build_direct_batch_witnesses(*context.topology, *ch.reusable_support_quotient, lists, 3, 2));
}

TEST(TiBatchChecks, SupportTranspositionOfTwoClasses) {
  // 0 -a-> 1 -x-> 3 (terminal 0 final), 0 -b-> 2 -x-> 4 (terminal `other` final): the classes of
  // 1 and 2 exchange under 0 <-> 1 only when `other` is 1.
  for (const std::uint32_t other : {1u, 2u}) {
    const DFA lexer = lexer_of(3, {{{{'a', 1}, {'b', 2}}, {}, {}},
                                   {{{'x', 3}}, {}, {}},
                                   {{{'x', 4}}, {}, {}},
                                   {{}, {0}, {}},
                                   {{}, {other}, {}}});
    const TiContext context = context_of(lexer, "abx");
    TiCharacterization ch = characterize_terminals_ti(std::vector<std::uint8_t>{1, 1, 1}, context);
    build_support_quotient(ch);
    const SupportQuotient& q = *ch.reusable_support_quotient;
    const TiTopology& t = *context.topology;
    const std::uint32_t c1 = topology_step(t, t.start_config, 'a'), c2 = topology_step(t, t.start_config, 'b');
    const std::uint32_t x = (*q.class_of_configuration)[c1], y = (*q.class_of_configuration)[c2];
    const std::uint32_t after = (*q.class_of_configuration)[topology_step(t, c1, 'x')];
    ASSERT_NE(x, y);
    std::vector<std::uint8_t> class_mask(q.representatives->size(), 0);
    const std::vector<std::uint8_t> members{1, 1, 0};
    EXPECT_EQ(check_support_transposition(ch, q, x, 0, y, 1, class_mask, members, 2), other == 1) << other;
    // The start class never exchanges with a class that is not the start.
    const std::uint32_t root = (*q.class_of_configuration)[t.start_config];
    EXPECT_FALSE(check_support_transposition(ch, q, root, 0, y, 1, class_mask, members, 2)) << other;
    // A shared target class that is itself in play refuses the exchange.
    ASSERT_TRUE(after != x && after != y);
    class_mask[after] = 1;
    EXPECT_FALSE(check_support_transposition(ch, q, x, 0, y, 1, class_mask, members, 2)) << other;
  }
}

TEST(TiBatchChecks, OutputsUnderMemberRoles) {
  const std::vector<std::uint8_t> members{0, 1, 1, 1};  // members 1, 2, 3 (d = 3)
  const struct {
    U32s a_list;
    std::uint32_t a;
    U32s b_list;
    std::uint32_t b;
    std::uint64_t d;
    bool same;
  } cases[] = {
      {{0, 1}, 1, {0, 2}, 2, 3, true},        // own and own
      {{0, 1}, 1, {0, 1}, 2, 3, false},       // own against mixed
      {{1, 2}, 1, {2, 3}, 2, 3, true},        // mixed and mixed: non-members compared
      {{0, 1, 2}, 1, {2, 3}, 2, 3, false},    // mixed, but the non-members differ
      {{1, 2, 3}, 1, {1, 2, 3}, 2, 3, true},  // all
      {{1}, 1, {1}, 2, 1, true},              // with d = 1 a lone member is all
      {{0}, 1, {0}, 2, 3, true},              // none
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_outputs_under_member_roles(c.a_list, c.a, c.b_list, c.b, members, c.d), c.same);
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
