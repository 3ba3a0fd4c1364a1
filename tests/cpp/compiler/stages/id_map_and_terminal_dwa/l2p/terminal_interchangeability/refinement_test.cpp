#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <utility>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_assignment.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/discovery.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_refinement.hpp"
#include "support/scoped_env.hpp"
#include "ti_fixtures.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::lexer::DFA;
using test_support::ScopedEnv;
using ti_test::bytes_of;
using ti_test::context_of;
using ti_test::lexer_of;
using ti_test::incoming_lists;
using ti_test::predecessor_lists;
using U32s = std::vector<std::uint32_t>;

TEST(TiCanonicalRefinement, SameEqualityPartition) {
  const struct {
    U32s first, second;
    bool same;
  } cases[] = {
      {{0, 0, 1}, {5, 5, 3}, true},
      {{0, 0, 1}, {5, 6, 6}, false},
      {{0, 1, 0}, {4, 4, 4}, false},
      {{}, {}, true},
      {{0, 1}, {3, 4, 4}, true},  // only the shorter length counts
      {{2, 0, 2}, {1, 1, 1}, false},
      {{3, 3, 1}, {0, 2, 2}, false},
      // Labels far above the length take the hash maps instead of tables.
      {{7000000, 7000000, 1}, {5, 5, 3}, true},
      {{0, 0, 1}, {4000000000u, 1, 1}, false},
      {{4000000000u, 9, 4000000000u}, {0xFFFFFFFFu, 0, 0xFFFFFFFFu}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_equality_partition_u32(c.first, c.second), c.same);
  EXPECT_EQ(ti_absorb(0x2d3583d74f1a6e9bULL, 0), 0xf5e067e34b7fe5beULL);  // no visible transition
}

// States 0 and 1 differ only by a hidden edge (into the empty pair and the
// dead class); 2 and 3 see different pairs but have equal rows; 4 reads
// 'a' into 2, 5 reads 'a' into 0.
DFA refinement_lexer() {
  return lexer_of(2, {{{{'a', 2}}, {}, {}},
                      {{{'a', 2}, {'b', 6}}, {}, {}},
                      {{}, {0}, {}},
                      {{}, {1}, {}},
                      {{{'a', 2}}, {}, {}},
                      {{{'a', 3}}, {}, {}},
                      {{}, {}, {}}});
}

TEST(TiCanonicalRefinement, RoundsAndStableIdentity) {
  const DFA lexer = refinement_lexer();
  const TiContext context = context_of(lexer, "ab");
  TiCharacterization ch = characterize_terminals_ti(std::vector<std::uint8_t>{1, 1}, context);
  canonical_identity_round(ch, 1);
  const U32s& round1 = ch.rounds[1].labels;
  EXPECT_EQ(round1[0], round1[1]);  // hidden edge
  EXPECT_EQ(round1[0], round1[4]);
  EXPECT_NE(round1[0], round1[5]);  // pair of the target differs
  EXPECT_EQ(round1[2], round1[3]);  // own pair does not count
  EXPECT_EQ(ch.rounds[1].representatives[0], 0u);
  EXPECT_EQ(stable_round(ch), 2u);  // round 2 repeats round 1
  const std::size_t rounds = ch.rounds.size();
  canonical_identity_round(ch, 1);
  EXPECT_EQ(ch.rounds.size(), rounds);
  const ScannerCoordinateMap identity = get_or_build_canonical_identity(ch);
  EXPECT_EQ(map_scanner_coordinate(identity, 1), 0u);
  EXPECT_EQ(map_scanner_coordinate(identity, 4), 0u);
  EXPECT_EQ(map_scanner_coordinate(identity, 5), 5u);
  EXPECT_EQ(map_scanner_coordinate(identity, 3), 2u);
  const ScannerCoordinateMap again = get_or_build_canonical_identity(ch);
  EXPECT_EQ(std::get<QuotientCoordinates>(again.kind).class_of, std::get<QuotientCoordinates>(identity.kind).class_of);

  // Nothing visible anywhere: one class, stable at round 1.
  TiCharacterization none = characterize_terminals_ti(std::vector<std::uint8_t>{0, 0}, context);
  EXPECT_EQ(stable_round(none), 1u);
  EXPECT_EQ(none.rounds[1].class_count(), 1u);
}

TEST(TiCanonicalRefinement, PowersetIdentityUsesSmallestRawState) {
  // 0 =eps=> 1; 0 and 1 both read 'a' into final states of terminal 0.
  const DFA nfa = lexer_of(1, {{{{'a', 2}}, {}, {0}, {1}}, {{{'a', 3}}, {}, {0}}, {{}, {0}, {}}, {{}, {0}, {}}});
  const TiContext context = context_of(nfa, "a");
  TiCharacterization ch = characterize_terminals_ti(std::vector<std::uint8_t>{1}, context);
  const ScannerCoordinateMap identity = get_or_build_canonical_identity(ch);
  ASSERT_TRUE(std::holds_alternative<DirectCoordinates>(identity.kind));
  EXPECT_EQ(*std::get<DirectCoordinates>(identity.kind).table, (U32s{0, 0, 2, 2}));
}

// Random lexers, with and without epsilon moves: the in-place worklist and
// the plain reference give one partition, and that partition is stable
// (members of a class step into one class and see one pair on every byte).
// A random lexer over "abc" of up to nine states and three terminals, with
// epsilon moves when asked, and a random mask of its terminals.
struct RandomLexer {
  DFA lexer;
  std::vector<std::uint8_t> mask;
};

RandomLexer random_lexer(std::mt19937& rng, bool epsilon) {
  const std::uint32_t n = 1 + rng() % 9, terminals = 1 + rng() % 3;
  std::vector<ti_test::StateSpec> states(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint8_t b : {'a', 'b', 'c'}) {
      if (rng() % 3 != 0) states[s].moves.push_back({b, static_cast<std::uint32_t>(rng() % n)});
    }
    for (std::uint32_t t = 0; t < terminals; ++t) {
      if (rng() % 3 == 0) states[s].finals.push_back(t);
      if (rng() % 3 == 0) states[s].futures.push_back(t);
    }
    if (epsilon && rng() % 4 == 0) states[s].epsilon.push_back(static_cast<std::uint32_t>(rng() % n));
  }
  RandomLexer out{lexer_of(terminals, states), std::vector<std::uint8_t>(terminals)};
  for (auto& m : out.mask) m = rng() % 2;
  return out;
}

TEST(TiSupportRefinement, InPlaceEqualsReferenceAndIsStable) {
  std::mt19937 rng(61);
  for (int trial = 0; trial < 300; ++trial) {
    const RandomLexer random = random_lexer(rng, trial % 2 == 1);
    const DFA& lexer = random.lexer;
    const TiContext context = context_of(lexer, "abc");
    const std::vector<std::uint8_t>& mask = random.mask;
    TiCharacterization ch = characterize_terminals_ti(mask, context);
    SupportPartition in_place;
    {
      ScopedEnv verify("QUARVEL_TI_SPARSE_WORKLIST_QUOTIENT_VERIFY", "0");
      in_place = refine_support_partition(ch);
    }
    const SupportPartition full = refine_support_partition_full(ch);
    ASSERT_EQ(in_place.class_of_configuration, full.class_of_configuration) << "trial " << trial;
    ASSERT_EQ(in_place.representatives, full.representatives) << "trial " << trial;
    const TiTopology& t = *context.topology;
    const U32s& cls = in_place.class_of_configuration;
    const U32s& pairs = *ch.restricted_pair_by_config;
    for (std::uint32_t x = 0; x <= t.discovery_states; ++x) {
      const std::uint32_t r = in_place.representatives[cls[x]];
      EXPECT_LE(r, x);  // the lowest member represents its class
      for (std::uint8_t b : {'a', 'b', 'c'}) {
        const std::uint32_t tx = topology_step(t, x, b), tr = topology_step(t, r, b);
        EXPECT_EQ(cls[tx], cls[tr]) << "trial " << trial;
        EXPECT_EQ(pairs[tx], pairs[tr]) << "trial " << trial;
      }
    }
    // Seeded by this quotient, the refinement gives the same partition.
    build_support_quotient(ch);
    const TiCharacterization& built = ch;
    TiCharacterization seeded = characterize_terminals_ti(mask, context);
    seeded.fine_support_quotient = CachedSupportQuotient{nullptr, built.reusable_support_quotient};
    EXPECT_TRUE(same_equality_partition_u32(refine_support_partition(seeded).class_of_configuration, cls))
        << "trial " << trial;
  }
}

// The outside classes of the cone search are the worklist partition, with
// an earlier round's quotient at hand too; without one the support
// quotient built afterwards takes that partition over and is the quotient
// built alone.
TEST(TiSupportRefinement, OutsideClassesAreTheWorklistPartition) {
  std::mt19937 rng(67);
  for (int trial = 0; trial < 200; ++trial) {
    const RandomLexer random = random_lexer(rng, trial % 2 == 1);
    const TiContext context = context_of(random.lexer, "abc");
    TiCharacterization alone = characterize_terminals_ti(random.mask, context);
    build_support_quotient(alone);
    TiCharacterization tabled = characterize_terminals_ti(random.mask, context);
    const U32s classes = outside_classes(tabled);
    ASSERT_TRUE(tabled.in_place_support_partition) << "trial " << trial;
    build_support_quotient(tabled);
    const SupportQuotient& a = *alone.reusable_support_quotient;
    const SupportQuotient& b = *tabled.reusable_support_quotient;
    ASSERT_EQ(*b.class_of_configuration, *a.class_of_configuration) << "trial " << trial;
    ASSERT_EQ(*b.representatives, *a.representatives) << "trial " << trial;
    ASSERT_EQ(incoming_lists(b), incoming_lists(a)) << "trial " << trial;
    ASSERT_EQ(classes, *a.class_of_configuration) << "trial " << trial;
    // Seeded by that quotient the support refinement would seed itself; the
    // outside classes stay the worklist's and are not handed on.
    TiCharacterization seeded = characterize_terminals_ti(random.mask, context);
    seeded.fine_support_quotient = CachedSupportQuotient{nullptr, alone.reusable_support_quotient};
    EXPECT_EQ(outside_classes(seeded), classes) << "trial " << trial;
    EXPECT_FALSE(seeded.in_place_support_partition) << "trial " << trial;
  }
}

// Every round refines over the reversed edges its topology holds; the next
// round over a smaller mask refines with the same table as it would in a
// fresh context, whose topology has its own.
TEST(TiSupportRefinement, LaterRoundRefinesAsInAFreshContext) {
  std::mt19937 rng(71);
  for (int trial = 0; trial < 200; ++trial) {
    const RandomLexer random = random_lexer(rng, trial % 2 == 1);
    TiContext context = context_of(random.lexer, "abc");
    const std::vector<std::uint8_t> all(random.mask.size(), 1);
    TiCharacterization first = characterize_terminals_ti(all, context);
    build_support_quotient(first);
    store_round_outputs(context, all, first);
    TiCharacterization later = characterize_terminals_ti(random.mask, context);
    ASSERT_EQ(later.predecessors, first.predecessors) << "trial " << trial;
    ASSERT_EQ(later.predecessors, context.topology->predecessors) << "trial " << trial;
    const TiContext fresh_context = context_of(random.lexer, "abc");
    TiCharacterization fresh = characterize_terminals_ti(random.mask, fresh_context);
    ASSERT_NE(fresh.predecessors, later.predecessors) << "trial " << trial;
    const SupportPartition reused = refine_support_partition_in_place(later);
    const SupportPartition built = refine_support_partition_in_place(fresh);
    EXPECT_EQ(reused.class_of_configuration, built.class_of_configuration) << "trial " << trial;
    EXPECT_EQ(reused.representatives, built.representatives) << "trial " << trial;
  }
}

// Random lexers: round 1 groups configurations exactly by their visible
// edges (byte, target's class in round 0, target's pair; an edge into the
// dead class showing the empty pair is hidden), and the support quotient's
// edge tables are what the representatives' rows give, sorted and without
// repeats.
TEST(TiSupportRefinement, RoundOneAndClassEdgesMatchPlainReference) {
  std::mt19937 rng(62);
  for (int trial = 0; trial < 300; ++trial) {
    const RandomLexer random = random_lexer(rng, trial % 2 == 1);
    const TiContext context = context_of(random.lexer, "abc");
    TiCharacterization ch = characterize_terminals_ti(random.mask, context);
    const TiTopology& t = *context.topology;
    const U32s& pairs = *ch.restricted_pair_by_config;
    canonical_identity_round(ch, 1);
    std::map<std::vector<std::pair<std::uint8_t, std::uint32_t>>, std::uint32_t> first_of;
    for (std::uint32_t x = 0; x <= t.discovery_states; ++x) {
      std::vector<std::pair<std::uint8_t, std::uint32_t>> visible;
      if (x != t.dead()) {
        for (const ByteEdge& e : t.row(x)) {
          if (pairs[e.target] != 0) visible.emplace_back(e.byte, pairs[e.target]);
        }
      }
      const auto [it, fresh] = first_of.try_emplace(visible, x);
      EXPECT_EQ(ch.rounds[1].labels[x], ch.rounds[1].labels[it->second]) << "trial " << trial;
      if (fresh) EXPECT_EQ(ch.rounds[1].representatives[ch.rounds[1].labels[x]], x) << "trial " << trial;
    }
    EXPECT_EQ(ch.rounds[1].class_count(), first_of.size()) << "trial " << trial;

    build_support_quotient(ch);
    const SupportQuotient& q = *ch.reusable_support_quotient;
    std::vector<U32s> predecessors(q.class_count());
    std::vector<std::vector<ClassEdge>> incoming(q.class_count());
    for (std::uint32_t j = 0; j < q.class_count(); ++j) {
      const std::uint32_t r = (*q.representatives)[j];
      if (r == t.dead()) continue;
      for (const ByteEdge& e : t.row(r)) {
        const std::uint32_t k = (*q.class_of_configuration)[e.target];
        predecessors[k].push_back(j);
        incoming[k].push_back({e.byte, j});
      }
    }
    for (std::uint32_t k = 0; k < q.class_count(); ++k) {
      std::sort(predecessors[k].begin(), predecessors[k].end());
      predecessors[k].erase(std::unique(predecessors[k].begin(), predecessors[k].end()), predecessors[k].end());
      std::sort(incoming[k].begin(), incoming[k].end());
      incoming[k].erase(std::unique(incoming[k].begin(), incoming[k].end()), incoming[k].end());
    }
    EXPECT_EQ(predecessor_lists(q), predecessors) << "trial " << trial;
    EXPECT_EQ(incoming_lists(q), incoming) << "trial " << trial;
  }
}

TEST(TiSupportRefinement, TerminalSupports) {
  // 0 -a-> 1 (terminal 0 final and future), 0 -b-> 2 (terminal 0 final).
  const DFA lexer = lexer_of(3, {{{{'a', 1}, {'b', 2}}, {}, {}}, {{}, {0}, {0}}, {{}, {0}, {}}});
  const TiContext context = context_of(lexer, "ab");
  TiCharacterization ch = characterize_terminals_ti(std::vector<std::uint8_t>{1, 1, 1}, context);
  ensure_terminal_quotient_support(ch, 0);
  ensure_terminal_quotient_support(ch, 2);
  ASSERT_TRUE(ch.terminal_quotient_supports);
  const std::uint32_t root = (*ch.reusable_support_quotient->class_of_configuration)[0];
  EXPECT_EQ(*(*ch.terminal_quotient_supports)[0], (TerminalQuotientSupport{{root, 3}}));
  EXPECT_EQ(*(*ch.terminal_quotient_supports)[2], TerminalQuotientSupport{});  // stored, empty
  EXPECT_FALSE((*ch.terminal_quotient_supports)[1]);
  EXPECT_EQ(terminals_without_support(U32s{2, 1, 0}, *ch.terminal_quotient_supports), U32s{1});
  const SharedSupportQuotient first = ch.reusable_support_quotient;
  build_support_quotient(ch);
  EXPECT_EQ(ch.reusable_support_quotient, first);
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
