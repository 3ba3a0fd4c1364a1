#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"

#include <gtest/gtest.h>

#include <random>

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
TEST(TiSupportRefinement, InPlaceEqualsReferenceAndIsStable) {
  std::mt19937 rng(61);
  for (int trial = 0; trial < 300; ++trial) {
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
      if (trial % 2 == 1 && rng() % 4 == 0) states[s].epsilon.push_back(static_cast<std::uint32_t>(rng() % n));
    }
    const DFA lexer = lexer_of(terminals, states);
    const TiContext context = context_of(lexer, "abc");
    std::vector<std::uint8_t> mask(terminals);
    for (auto& m : mask) m = rng() % 2;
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
