#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_assignment.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_certification.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/cone_signature.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/batch_checks.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/canonical_refinement.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/discovery.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/terminal_interchangeability/support_refinement.hpp"
#include "support/scoped_env.hpp"
#include "keyword_fixture.hpp"
#include "symmetric_lexers.hpp"
#include "ti_fixtures.hpp"
#include "witness_walk.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {
namespace {

using automata::lexer::DFA;
using test_support::ScopedEnv;
using ti_test::context_of;
using ti_test::lexer_of;
using ti_test::symmetric_lexer;
using ti_test::SymmetricLexer;
using ti_test::walk_passes;
using ti_test::witness_passes;
using U32s = std::vector<std::uint32_t>;
using U64s = std::vector<std::uint64_t>;

// ---- Lexers ---------------------------------------------------------------

// Over "qz": 0 -q-> 5 -z-> 6, where 0 and 1 may both still end; A and B,
// not selected, lead to 1 -z-> 3 (0 ends) -z-> 7 and 2 -z-> 4 (1 ends)
// -z-> 8. `variant` changes one thing.
enum class Variant { Plain, CommonIntoPrivate, UnequalTails, CommonSeesOneMember };

DFA exchange_lexer(Variant variant) {
  std::vector<ti_test::StateSpec> states{{{{'A', 1}, {'B', 2}, {'q', 5}}, {}, {}},
                                         {{{'z', 3}}, {}, {}},
                                         {{{'z', 4}}, {}, {}},
                                         {{{'z', 7}}, {0}, {}},
                                         {{{'z', 8}}, {1}, {}},
                                         {{{'z', 6}}, {}, {}},
                                         {{}, {}, {0, 1}},
                                         {{}, {}, {}},
                                         {{}, {}, {}},
                                         {{}, {0}, {}}};
  if (variant == Variant::CommonIntoPrivate) states[5].moves.insert(states[5].moves.begin(), {'q', 1});
  if (variant == Variant::UnequalTails) states[8].finals = {2};
  if (variant == Variant::CommonSeesOneMember) states[5].moves.insert(states[5].moves.begin(), {'q', 9});
  return lexer_of(3, states);
}

// Counts the certified and the refused trials of an oracle: only a mutated
// lexer may be refused.
struct OracleTally {
  int certified = 0, refused = 0;
  void add(bool ok, const SymmetricLexer& sym, int trial) {
    ++(ok ? certified : refused);
    if (!ok) EXPECT_TRUE(sym.mutated) << "an unchanged lexer is refused in trial " << trial;
  }
};

TiCharacterization characterized(const TiContext& context) {
  const std::vector<std::uint8_t> all(context.root_signatures.size(), 1);
  TiCharacterization ch = characterize_terminals_ti(all, context);
  build_support_quotient(ch);
  return ch;
}

// ---- Cone assignment search -------------------------------------------------

// The configurations from which an output of t can be reached.
U32s configuration_cone(const TiCharacterization& ch, std::uint32_t t) {
  std::set<std::uint32_t> cone;
  U32s work;
  const auto add_predecessors = [&](std::uint32_t c) {
    for (const std::uint32_t p : (*ch.predecessors)[c]) {
      if (cone.insert(p).second) work.push_back(p);
    }
  };
  for (const std::uint32_t c : (*ch.final_index)[t]) add_predecessors(c);
  for (const std::uint32_t c : (*ch.future_index)[t]) add_predecessors(c);
  while (!work.empty()) {
    const std::uint32_t c = work.back();
    work.pop_back();
    add_predecessors(c);
  }
  return {cone.begin(), cone.end()};
}

ConeSearchInput search_input(const TiCharacterization& ch, ConeEquivalenceMemo& memo, std::uint32_t a,
                             std::uint32_t b, const U32s& left, const U32s& right, const U32s& common) {
  ConeSearchInput in;
  in.right_count = right.size();
  in.left_states = left;
  in.right_states = right;
  for (std::size_t i = 0; i < left.size(); ++i) in.left_index[left[i]] = i;
  for (std::size_t i = 0; i < right.size(); ++i) in.right_index[right[i]] = i;
  in.common_states = common;
  in.common_state_set.insert(common.begin(), common.end());
  in.characterization = &ch;
  in.pair_memo = &memo;
  in.terminal_a = a;
  in.terminal_b = b;
  return in;
}

// The whole search with every right state a candidate of every left one.
bool search_all(ConeSearchInput& in) {
  const std::uint64_t r = in.right_count;
  U64s order(in.left_states.size()), assignment(order.size(), NO_CONE_ASSIGNMENT), all(r);
  for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  for (std::uint64_t i = 0; i < r; ++i) all[i] = i;
  const std::vector<U64s> candidates(order.size(), all);
  std::vector<std::uint8_t> used(r, 0);
  return search_cone_assignment(0, order, candidates, assignment, used, in);
}

// The permutation of the stored assignment passes the walk from every
// configuration.
bool assignment_walks_pass(const ConeSearchInput& in) {
  const U64s& assignment = *in.assignment;
  U64s inverse(in.right_count, NO_CONE_ASSIGNMENT);
  for (std::uint64_t i = 0; i < assignment.size(); ++i) inverse[assignment[i]] = i;
  const TiCharacterization& ch = *in.characterization;
  for (std::uint32_t x = 0; x < ch.topology->discovery_states; ++x) {
    const std::uint32_t y = cone_transposition_image(in, assignment, inverse, x);
    if (!walk_passes(ch, in.terminal_a, in.terminal_b, x, y)) return false;
  }
  return true;
}

struct SplitCones {
  U32s left, right, common;
};

SplitCones split_cones(const TiCharacterization& ch, std::uint32_t a, std::uint32_t b) {
  const U32s ca = configuration_cone(ch, a), cb = configuration_cone(ch, b);
  SplitCones s;
  std::set_difference(ca.begin(), ca.end(), cb.begin(), cb.end(), std::back_inserter(s.left));
  std::set_difference(cb.begin(), cb.end(), ca.begin(), ca.end(), std::back_inserter(s.right));
  std::set_intersection(ca.begin(), ca.end(), cb.begin(), cb.end(), std::back_inserter(s.common));
  return s;
}

// Every assignment the search verifies passes the walk; copies left as
// they are always find one.
TEST(TiConeAssignment, WitnessOracleOnSymmetricLexers) {
  std::mt19937 rng(2202);
  OracleTally tally;
  int powerset_found = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const SymmetricLexer sym = symmetric_lexer(rng, 2, trial % 2 == 1, trial % 4 >= 2);
    const TiContext context = context_of(sym.lexer, "ab");
    const TiCharacterization ch = characterized(context);
    const SplitCones s = split_cones(ch, 0, 1);
    if (s.left.size() != s.right.size()) continue;
    ConeEquivalenceMemo memo;
    ConeSearchInput in = search_input(ch, memo, 0, 1, s.left, s.right, s.common);
    const bool ok = search_all(in);
    EXPECT_EQ(ok, in.assignment.has_value()) << trial;
    if (ok) EXPECT_TRUE(assignment_walks_pass(in)) << trial;
    tally.add(ok, sym, trial);
    powerset_found += ok && context.topology->raw_powerset ? 1 : 0;
  }
  EXPECT_GT(powerset_found, 50);
  EXPECT_GT(tally.certified, 150);
  EXPECT_GT(tally.refused, 10);
}

TEST(TiConeAssignment, HandMadeSearches) {
  const TiContext context = context_of(exchange_lexer(Variant::Plain), "qz");
  const TiCharacterization ch = characterized(context);
  const SplitCones s = split_cones(ch, 0, 1);
  ASSERT_EQ(s.left, U32s{1});
  ASSERT_EQ(s.right, U32s{2});
  ASSERT_EQ(s.common, (U32s{0, 5}));
  {
    ConeEquivalenceMemo memo;
    ConeSearchInput in = search_input(ch, memo, 0, 1, s.left, s.right, s.common);
    ASSERT_TRUE(search_all(in));
    EXPECT_EQ(*in.assignment, U64s{0});
    EXPECT_TRUE(assignment_walks_pass(in));
    // Every pair visited on the way is remembered as equivalent.
    EXPECT_EQ(memo, (ConeEquivalenceMemo{{{3, 4}, true}, {{7, 8}, true}}));
  }
  // A complete assignment given at full depth: two left states on one
  // right state are refused before anything is walked; the consistent one
  // of the two orders passes.
  const U32s left{1, 3}, right{2, 4};
  for (const auto& [assignment, expected] :
       std::vector<std::pair<U64s, bool>>{{{0, 0}, false}, {{1, 0}, false}, {{0, 1}, true}}) {
    ConeEquivalenceMemo memo;
    ConeSearchInput in = search_input(ch, memo, 0, 1, left, right, s.common);
    U64s a = assignment;
    std::vector<std::uint8_t> used{1, 1};
    EXPECT_EQ(search_cone_assignment(2, U64s{0, 1}, std::vector<U64s>{{0}, {1}}, a, used, in), expected);
    EXPECT_EQ(in.assignment.has_value(), expected);
  }
  {
    // Both left states want right 0: the second finds it used, and the
    // branch fails with everything restored.
    ConeEquivalenceMemo memo;
    ConeSearchInput in = search_input(ch, memo, 0, 1, left, right, s.common);
    U64s a(2, NO_CONE_ASSIGNMENT);
    std::vector<std::uint8_t> used(2, 0);
    EXPECT_FALSE(search_cone_assignment(0, U64s{0, 1}, std::vector<U64s>{{0}, {0}}, a, used, in));
    EXPECT_EQ(a, U64s(2, NO_CONE_ASSIGNMENT));
    EXPECT_EQ(used, std::vector<std::uint8_t>(2, 0));
    EXPECT_TRUE(memo.empty());
    EXPECT_FALSE(in.assignment);
    // An empty candidate list fails at once.
    EXPECT_FALSE(search_cone_assignment(0, U64s{0, 1}, std::vector<U64s>{{}, {1}}, a, used, in));
  }
  // No left states: the identity, decided by the common states and the
  // exchange of the outputs their steps meet. State 1 meets "0 ends" on z,
  // which the exchange of 0 and 1 changes and the exchange of 0 with
  // itself does not.
  const struct {
    U32s common;
    std::uint32_t b;
    bool found;
  } identities[] = {{{0, 5}, 1, true}, {{1}, 1, false}, {{1}, 0, true}};
  for (const auto& c : identities) {
    ConeEquivalenceMemo memo;
    ConeSearchInput in = search_input(ch, memo, 0, c.b, {}, {}, c.common);
    EXPECT_EQ(search_all(in), c.found) << c.common.front() << " " << c.b;
    EXPECT_TRUE(memo.empty());  // successors outside the domain were equal
  }
}

TEST(TiConeAssignment, StepsAndMemo) {
  {
    // 5 -q-> 1: the image of a common state's successor in the domain is
    // not the successor of its image.
    const TiContext context = context_of(exchange_lexer(Variant::CommonIntoPrivate), "qz");
    const TiCharacterization ch = characterized(context);
    const SplitCones s = split_cones(ch, 0, 1);
    ConeEquivalenceMemo memo;
    ConeSearchInput in = search_input(ch, memo, 0, 1, s.left, s.right, s.common);
    EXPECT_FALSE(search_all(in));
  }
  {
    // A successor outside the domain whose counterpart lies in it: 1 steps
    // to 3, its image 2 to 4, given to the search as a common state.
    const TiContext context = context_of(exchange_lexer(Variant::Plain), "qz");
    const TiCharacterization ch = characterized(context);
    ConeEquivalenceMemo memo;
    ConeSearchInput inside = search_input(ch, memo, 0, 1, {1}, {2}, {0, 4, 5});
    EXPECT_FALSE(search_all(inside));
    EXPECT_TRUE(memo.empty());
  }
  const TiContext context = context_of(exchange_lexer(Variant::UnequalTails), "qz");
  const TiCharacterization ch = characterized(context);
  const SplitCones s = split_cones(ch, 0, 1);
  {
    ConeEquivalenceMemo memo;
    ConeSearchInput in = search_input(ch, memo, 0, 1, s.left, s.right, s.common);
    EXPECT_FALSE(search_all(in));  // 8 ends terminal 2 on z, 7 does not
    EXPECT_EQ(memo, (ConeEquivalenceMemo{{{3, 4}, false}}));
  }
  {
    // The memo answers without a walk: a remembered "equivalent" is taken.
    ConeEquivalenceMemo memo{{{3, 4}, true}};
    ConeSearchInput in = search_input(ch, memo, 0, 1, s.left, s.right, s.common);
    EXPECT_TRUE(search_all(in));
  }
  {
    // A remembered inner "not equivalent" fails the walk and marks the
    // starting pair.
    const TiContext plain_context = context_of(exchange_lexer(Variant::Plain), "qz");
    const TiCharacterization plain = characterized(plain_context);
    ConeEquivalenceMemo memo{{{7, 8}, false}};
    ConeSearchInput in = search_input(plain, memo, 0, 1, s.left, s.right, s.common);
    EXPECT_FALSE(search_all(in));
    EXPECT_FALSE(memo.at({3, 4}));
  }
}

TEST(TiConeAssignment, TransposedSignatures) {
  const TiContext context = context_of(exchange_lexer(Variant::Plain), "qz");
  const TiCharacterization ch = characterized(context);
  const std::uint32_t p3 = (*ch.restricted_pair_by_config)[3], p4 = (*ch.restricted_pair_by_config)[4],
                      p6 = (*ch.restricted_pair_by_config)[6];
  EXPECT_TRUE(transposed_signatures_match(ch, p3, p4, 0, 1));
  EXPECT_TRUE(transposed_signatures_match(ch, p4, p3, 1, 0));
  EXPECT_FALSE(transposed_signatures_match(ch, p3, p4, 0, 2));
  EXPECT_TRUE(transposed_signatures_match(ch, p6, p6, 0, 1));
  EXPECT_TRUE(transposed_signatures_match(ch, p3, p3, 0, 0));
  EXPECT_FALSE(transposed_signatures_match(ch, p3, p4, 0, 0));
  EXPECT_NE(ti_test::stop_message([&] { transposed_signatures_match(ch, p3, 99, 0, 1); }), "");
}

// Equal restricted pairs at the ends of every nonempty string from v and u,
// by a walk over every pair of configurations it reaches.
bool equal_continuations(const TiCharacterization& ch, std::uint32_t v, std::uint32_t u) {
  const TiTopology& topology = *ch.topology;
  const U32s& pair_of = *ch.restricted_pair_by_config;
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> work{{v, u}};
  while (!work.empty()) {
    const auto [x, y] = work.back();
    work.pop_back();
    if (!seen.insert({x, y}).second) continue;
    for (const std::uint8_t byte : topology.selected_bytes) {
      const std::uint32_t nx = topology_step(topology, x, byte), ny = topology_step(topology, y, byte);
      if (pair_of[nx] != pair_of[ny]) return false;
      work.emplace_back(nx, ny);
    }
  }
  return true;
}

// The table of outside classes against the walk over every pair of
// configurations (the dead one included): the first pair they answer
// differently, and how many pairs the table calls equivalent.
struct TableCheck {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> mismatch;
  int equivalent_pairs = 0;
};
TableCheck check_table_against_walk(const TiCharacterization& ch, const U32s& classes) {
  const TiTopology& topology = *ch.topology;
  TableCheck check;
  for (std::uint32_t v = 0; v <= topology.dead(); ++v) {
    for (std::uint32_t u = v + 1; u <= topology.dead(); ++u) {
      const bool by_table = classes[v] == classes[u];
      if (by_table != equal_continuations(ch, v, u)) {
        check.mismatch = std::pair{v, u};
        return check;
      }
      check.equivalent_pairs += by_table ? 1 : 0;
    }
  }
  return check;
}

// The table of outside classes answers every pair of configurations (the
// dead one included) as the walk does, and a search given the table finds
// what the search that walks finds.
TEST(TiConeAssignment, ContinuationTableAnswersAsTheWalk) {
  std::mt19937 rng(3303);
  int equivalent_pairs = 0, searches = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const SymmetricLexer sym = symmetric_lexer(rng, 2 + trial % 2, trial % 3 == 1, trial % 4 >= 2);
    const TiContext context = context_of(sym.lexer, "abc");
    TiCharacterization ch = characterized(context);
    const TiTopology& topology = *ch.topology;
    const U32s classes = outside_classes(ch);
    ASSERT_EQ(classes.size(), std::size_t{topology.discovery_states} + 1);
    const TableCheck check = check_table_against_walk(ch, classes);
    ASSERT_FALSE(check.mismatch) << trial << ": " << check.mismatch->first << " " << check.mismatch->second;
    equivalent_pairs += check.equivalent_pairs;
    const SplitCones s = split_cones(ch, 0, 1);
    if (s.left.size() != s.right.size()) continue;
    ConeEquivalenceMemo walked_memo, table_memo;
    ConeSearchInput walked = search_input(ch, walked_memo, 0, 1, s.left, s.right, s.common);
    ConeSearchInput tabled = search_input(ch, table_memo, 0, 1, s.left, s.right, s.common);
    ContinuationTable table;
    table.classes = classes;
    tabled.continuation_table = &table;
    EXPECT_EQ(search_all(walked), search_all(tabled)) << trial;
    EXPECT_EQ(walked.assignment, tabled.assignment) << trial;
    ++searches;
  }
  EXPECT_GT(equivalent_pairs, 100);
  EXPECT_GT(searches, 50);
}

// A later round (one terminal fewer) holds the earlier round's support
// quotient, a finer partition than its own: the table is still the later
// round's exact classes and answers as the walk does.
TEST(TiConeAssignment, OutsideClassesOfALaterRoundAnswerAsTheWalk) {
  std::mt19937 rng(4407);
  int rounds = 0, equivalent_pairs = 0;
  for (int trial = 0; trial < 120; ++trial) {
    const SymmetricLexer sym = symmetric_lexer(rng, 2 + trial % 2, trial % 3 == 1, trial % 4 >= 2);
    TiContext context = context_of(sym.lexer, "abc");
    const std::vector<std::uint8_t> all(context.root_signatures.size(), 1);
    TiCharacterization first = characterize_terminals_ti(all, context);
    build_support_quotient(first);
    store_round_outputs(context, all, first);
    for (std::uint32_t dropped = 0; dropped < all.size(); ++dropped) {
      std::vector<std::uint8_t> mask = all;
      mask[dropped] = 0;
      TiCharacterization later = characterize_terminals_ti(mask, context);
      ASSERT_TRUE(later.fine_support_quotient) << trial << " without " << dropped;
      const TableCheck check = check_table_against_walk(later, outside_classes(later));
      ASSERT_FALSE(check.mismatch) << trial << " without " << dropped << ": " << check.mismatch->first << " "
                                   << check.mismatch->second;
      equivalent_pairs += check.equivalent_pairs;
      ++rounds;
    }
  }
  EXPECT_GT(rounds, 200);
  EXPECT_GT(equivalent_pairs, 100);
}

// ---- Cone and hyperedge certificates ----------------------------------------

TEST(TiConeCertificate, WitnessOracleOnSymmetricLexers) {
  std::mt19937 rng(2203);
  OracleTally tally;
  int powerset_certified = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::uint32_t k = 2 + trial % 2;
    const SymmetricLexer sym = symmetric_lexer(rng, k, trial % 3 == 2, trial % 4 == 3);
    const TiContext context = context_of(sym.lexer, "ab");
    const TiCharacterization ch = characterized(context);
    U32s members(k);
    for (std::uint32_t m = 0; m < k; ++m) members[m] = m;
    const std::optional<ConeCorrespondence> certificate =
        check_candidate_cone(ch, *ch.reusable_support_quotient, members);
    if (certificate) {
      ASSERT_EQ(certificate->size(), k);
      for (const U64s& list : *certificate) EXPECT_EQ(list.size(), certificate->front().size()) << trial;
      EXPECT_TRUE(ti_test::batch_maps_pass(context, ch, members, *certificate)) << trial;
    }
    tally.add(certificate.has_value(), sym, trial);
    powerset_certified += certificate && context.topology->raw_powerset ? 1 : 0;
  }
  EXPECT_GT(powerset_certified, 30);  // maps in raw coordinates over epsilon lexers
  EXPECT_GT(tally.certified, 200);
  EXPECT_GT(tally.refused, 10);
}

TEST(TiConeCertificate, HandMadeCandidates) {
  const TiContext context = context_of(exchange_lexer(Variant::Plain), "qz");
  const TiCharacterization ch = characterized(context);
  const SupportQuotient& q = *ch.reusable_support_quotient;
  const auto class_of = [&](std::uint32_t c) { return std::uint64_t{(*q.class_of_configuration)[c]}; };
  EXPECT_EQ(ti_cone_components(ch, q, 0), (TerminalCone{class_of(0), class_of(1), class_of(5)}));
  EXPECT_FALSE(check_candidate_cone(ch, q, U32s{0}));
  EXPECT_FALSE(check_candidate_cone(ch, q, U32s{}));
  const std::optional<ConeCorrespondence> pair = check_candidate_cone(ch, q, U32s{0, 1});
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, (ConeCorrespondence{{class_of(1)}, {class_of(2)}}));
  EXPECT_TRUE(ti_test::batch_maps_pass(context, ch, {0, 1}, *pair));
  EXPECT_FALSE(check_candidate_cone(ch, q, U32s{0, 2}));  // terminal 2 has no cone: 0's part has no match
  for (const Variant variant : {Variant::CommonIntoPrivate, Variant::CommonSeesOneMember}) {
    const TiContext other = context_of(exchange_lexer(variant), "qz");
    const TiCharacterization och = characterized(other);
    EXPECT_FALSE(check_candidate_cone(och, *och.reusable_support_quotient, U32s{0, 1}));
  }
  // Members that only ever appear together have one cone: empty private
  // parts, and the identity serves.
  const TiContext together = context_of(lexer_of(2, {{{{'q', 1}}, {}, {}}, {{}, {}, {0, 1}}}), "q");
  const TiCharacterization tch = characterized(together);
  const std::optional<ConeCorrespondence> same = check_candidate_cone(tch, *tch.reusable_support_quotient, U32s{0, 1});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (ConeCorrespondence{{}, {}}));
  EXPECT_TRUE(ti_test::batch_maps_pass(together, tch, {0, 1}, *same));
  // 1 -q-> 3, where 0 and 1 may still end, is in the cones of 0 and 1 but
  // not of 2: the private parts overlap.
  const TiContext overlap = context_of(lexer_of(3, {{{{'A', 1}, {'B', 2}}, {}, {}},
                                                    {{{'q', 3}}, {}, {}},
                                                    {{{'q', 4}}, {}, {}},
                                                    {{}, {}, {0, 1}},
                                                    {{}, {}, {2}}}),
                                       "q");
  const TiCharacterization xch = characterized(overlap);
  EXPECT_FALSE(check_candidate_cone(xch, *xch.reusable_support_quotient, U32s{0, 1, 2}));
}

// Two chains of 40 states over z, entered off the selected bytes, each
// ending one member: cones past the short-list size keep every class once,
// and the certificate and its maps line the chains up.
TEST(TiConeCertificate, LongCones) {
  constexpr std::uint32_t length = 40;
  std::vector<ti_test::StateSpec> states(1 + 2 * (length + 1));
  states[0].moves = {{'A', 1}, {'B', 2 + length}};
  for (std::uint32_t m = 0; m < 2; ++m) {
    const std::uint32_t base = 1 + m * (length + 1);
    for (std::uint32_t i = 0; i < length; ++i) states[base + i].moves = {{'z', base + i + 1}};
    states[base + length].finals = {m};
  }
  const TiContext context = context_of(lexer_of(2, states), "z");
  const TiCharacterization ch = characterized(context);
  const SupportQuotient& q = *ch.reusable_support_quotient;
  const TerminalCone cone = ti_cone_components(ch, q, 0);
  EXPECT_EQ(cone.size(), length);
  EXPECT_TRUE(std::is_sorted(cone.begin(), cone.end()));
  EXPECT_EQ(std::set<std::uint64_t>(cone.begin(), cone.end()).size(), length);
  const std::optional<ConeCorrespondence> certificate = check_candidate_cone(ch, q, U32s{0, 1});
  ASSERT_TRUE(certificate);
  EXPECT_EQ((*certificate)[0].size(), length);
  EXPECT_TRUE(ti_test::batch_maps_pass(context, ch, {0, 1}, *certificate));
  const std::vector<std::uint8_t> group{1, 1};
  const ConeRecord first = terminal_cone_record(ch, q, 0, group, std::nullopt);
  const ConeRecord second = terminal_cone_record(ch, q, 1, group, std::nullopt);
  EXPECT_EQ(first.signature.signature, second.signature.signature);
  // Two rounds see two steps ahead: the middle of a chain looks alike.
  EXPECT_FALSE(first.signature.canonical_classes);
  std::vector<std::uint8_t> exclusion(q.class_count(), 0);
  for (const U64s& part : *certificate) {
    for (const std::uint64_t c : part) exclusion[c] = 1;
  }
  const std::optional<U64s> encoding = check_candidate_hyperedges(ch, q, (*certificate)[0], 0, group, 2, exclusion);
  ASSERT_TRUE(encoding);
  EXPECT_EQ(check_candidate_hyperedges(ch, q, (*certificate)[1], 1, group, 2, exclusion), encoding);
  U64s reversed((*certificate)[1].rbegin(), (*certificate)[1].rend());
  EXPECT_NE(check_candidate_hyperedges(ch, q, reversed, 1, group, 2, exclusion), encoding);
}

// A support partition finer than the coarsest one keeps two copies of one
// branch apart: 0's private part then has two classes no round can tell
// apart, and the candidate fails although 1's part has the same shape.
TEST(TiConeCertificate, PrivatePartMustBeRigid) {
  const DFA lexer = lexer_of(2, {{{{'A', 1}, {'B', 2}, {'C', 3}, {'D', 4}}, {}, {}},
                                 {{{'z', 5}}, {}, {}},
                                 {{{'z', 5}}, {}, {}},
                                 {{{'z', 6}}, {}, {}},
                                 {{{'z', 6}}, {}, {}},
                                 {{}, {0}, {}},
                                 {{}, {1}, {}}});
  const TiContext context = context_of(lexer, "z");
  const TiCharacterization ch = characterized(context);
  const SupportQuotient& coarse = *ch.reusable_support_quotient;
  ASSERT_EQ((*coarse.class_of_configuration)[1], (*coarse.class_of_configuration)[2]);
  EXPECT_TRUE(check_candidate_cone(ch, coarse, U32s{0, 1}));
  // Classes: 0, {1}, {2}, {3}, {4}, and {5, 6, dead} (they have no edges).
  const SharedSupportQuotient fine =
      make_support_quotient(*context.topology, {0, 1, 2, 3, 4, 5, 5, 5}, {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(ti_cone_components(ch, *fine, 0), (TerminalCone{1, 2}));
  EXPECT_FALSE(check_candidate_cone(ch, *fine, U32s{0, 1}));
}

TEST(TiConeCertificate, ObservedOutputShapes) {
  const std::vector<std::uint8_t> mask{0, 1, 1, 1};  // members 1, 2, 3
  const auto pair_of = [](TerminalList finals, TerminalList futures) { return OutputPair{finals, futures}; };
  const struct {
    OutputPair pair;
    std::uint32_t subject;
    std::size_t members;
    std::optional<U64s> shape;
  } cases[] = {
      {pair_of({0}, {}), NO_SUBJECT, 3, U64s{0, 1, 0, 0, 0}},        // no member; the rest by identity
      {pair_of({1, 2, 3}, {0, 5}), NO_SUBJECT, 3, U64s{1, 0, 0, 2, 0, 5}},  // all; none
      {pair_of({0, 2}, {}), 2, 3, U64s{2, 1, 0, 0, 0}},              // the subject alone
      {pair_of({0, 2}, {}), NO_SUBJECT, 3, std::nullopt},            // one member, no subject
      {pair_of({}, {1}), 2, 3, std::nullopt},                        // another member alone
      {pair_of({1, 2}, {}), 1, 3, std::nullopt},                     // some, not all
      {pair_of({2}, {}), 2, 1, U64s{1, 0, 0, 0}},                    // one member of one is all
      {pair_of({9}, {}), NO_SUBJECT, 3, U64s{0, 1, 9, 0, 0}},        // beyond the mask: not a member
  };
  for (const auto& c : cases) {
    U64s out;
    const bool ok = append_observed_output_shape(c.pair, c.subject, mask, c.members, out);
    EXPECT_EQ(ok, c.shape.has_value());
    if (c.shape) EXPECT_EQ(out, *c.shape);
  }
}

TEST(TiConeCertificate, HyperedgeEncodings) {
  const TiContext context = context_of(exchange_lexer(Variant::Plain), "qz");
  const TiCharacterization ch = characterized(context);
  const SupportQuotient& q = *ch.reusable_support_quotient;
  const std::vector<std::uint8_t> members{1, 1, 0};
  std::vector<std::uint8_t> exclusion(q.class_count(), 0);
  EXPECT_EQ(check_candidate_hyperedges(ch, q, {}, 0, members, 2, exclusion), U64s{0});
  const std::uint64_t c1 = (*q.class_of_configuration)[1], c2 = (*q.class_of_configuration)[2];
  const std::optional<U64s> a = check_candidate_hyperedges(ch, q, U64s{c1}, 0, members, 2, exclusion);
  const std::optional<U64s> b = check_candidate_hyperedges(ch, q, U64s{c2}, 1, members, 2, exclusion);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  // Seen from the other member the private output of 0 does not encode.
  EXPECT_FALSE(check_candidate_hyperedges(ch, q, U64s{c1}, 1, members, 2, exclusion));
  // A target class marked in the exclusion mask refuses; the member's own
  // classes are found in its list first.
  const std::uint64_t after = (*q.class_of_configuration)[3];
  exclusion[after] = 1;
  EXPECT_FALSE(check_candidate_hyperedges(ch, q, U64s{c1}, 0, members, 2, exclusion));
  const std::optional<U64s> with_target = check_candidate_hyperedges(ch, q, U64s{c1, after}, 0, members, 2, exclusion);
  ASSERT_TRUE(with_target);
  EXPECT_NE(with_target, check_candidate_hyperedges(ch, q, U64s{after, c1}, 0, members, 2, exclusion));
  EXPECT_NE(ti_test::stop_message([&] { check_candidate_hyperedges(ch, q, U64s{999}, 0, members, 2, exclusion); }), "");
}

// ---- Cone signatures ---------------------------------------------------------

TEST(TiConeSignature, OneClassConesWithoutEdges) {
  const TiContext lone = context_of(lexer_of(1, {{{}, {0}, {}}}), "a");
  const TiCharacterization lch = characterized(lone);
  // 0 -a-> 1, where 0 ends: 1 shares its class only with the dead one.
  const TiContext context = context_of(lexer_of(1, {{{{'a', 1}}, {}, {}}, {{}, {0}, {}}}), "a");
  const TiCharacterization ch = characterized(context);
  const std::vector<std::uint8_t> group{1, 1, 0};
  for (const std::optional<std::string>& fast_off : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    const ScopedEnv env("QUARVEL_TI_DISABLE_SINGLETON_CONE_FAST", fast_off);
    const std::uint64_t start = (*lch.reusable_support_quotient->class_of_configuration)[0];
    const ConeSignature at_start =
        terminal_cone_signature(lch, *lch.reusable_support_quotient, U64s{start}, 0, group, std::nullopt);
    EXPECT_EQ(at_start.signature, (absl::InlinedVector<std::uint64_t, 8>{1, 0xAF0226A838B19889ULL}));
    EXPECT_EQ(at_start.canonical_classes, (absl::InlinedVector<std::uint64_t, 8>{start}));
    const std::uint64_t dead_end = (*ch.reusable_support_quotient->class_of_configuration)[1];
    const ConeSignature elsewhere =
        terminal_cone_signature(ch, *ch.reusable_support_quotient, U64s{dead_end}, 0, group, std::nullopt);
    EXPECT_EQ(elsewhere.signature, (absl::InlinedVector<std::uint64_t, 8>{1, 0x24B73BE0249B72EBULL}));
    const ConeSignature empty = terminal_cone_signature(ch, *ch.reusable_support_quotient, {}, 0, group, std::nullopt);
    EXPECT_EQ(empty.signature, (absl::InlinedVector<std::uint64_t, 8>{0}));
    EXPECT_EQ(empty.canonical_classes, (absl::InlinedVector<std::uint64_t, 8>{}));
  }
}

// Classes 1 and 2 step on z into one class and meet one member of the
// group each; seen from terminal 2, a member too, they look alike.
TEST(TiConeSignature, TiesDropTheCanonicalOrder) {
  const TiContext context = context_of(exchange_lexer(Variant::Plain), "qz");
  const TiCharacterization ch = characterized(context);
  const SupportQuotient& q = *ch.reusable_support_quotient;
  const U64s cone{(*q.class_of_configuration)[1], (*q.class_of_configuration)[2]};
  const ConeSignature tied = terminal_cone_signature(ch, q, cone, 2, std::vector<std::uint8_t>{1, 1, 1}, std::nullopt);
  ASSERT_EQ(tied.signature.size(), 3u);
  EXPECT_EQ(tied.signature[1], tied.signature[2]);
  EXPECT_FALSE(tied.canonical_classes);
  const ConeSignature told = terminal_cone_signature(ch, q, cone, 0, std::vector<std::uint8_t>{1, 1, 0}, std::nullopt);
  EXPECT_NE(told.signature[1], told.signature[2]);
  ASSERT_TRUE(told.canonical_classes);
  EXPECT_EQ(std::set<std::uint64_t>(told.canonical_classes->begin(), told.canonical_classes->end()),
            std::set<std::uint64_t>(cone.begin(), cone.end()));
}

// On random lexers: the fast path equals the general one on every class,
// summaries change nothing, and the members of an unchanged lexer share
// their signature.
TEST(TiConeSignature, PathsAgreeOnSymmetricLexers) {
  std::mt19937 rng(2204);
  int shared = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const std::uint32_t k = 2 + trial % 2;
    const SymmetricLexer sym = symmetric_lexer(rng, k, trial % 4 == 3, trial % 3 == 1);
    const TiContext context = context_of(sym.lexer, "ab");
    const TiCharacterization ch = characterized(context);
    const SupportQuotient& q = *ch.reusable_support_quotient;
    std::vector<std::uint8_t> group(k + 1, 1);
    group[k] = 0;
    const std::vector<OutputPairSummary> summaries = output_pair_summaries(ch, group);
    for (std::uint64_t c = 0; c < q.class_count(); ++c) {
      for (std::uint32_t subject = 0; subject < k; ++subject) {
        const ConeSignature fast = terminal_cone_signature(ch, q, U64s{c}, subject, group, std::nullopt);
        const ScopedEnv env("QUARVEL_TI_DISABLE_SINGLETON_CONE_FAST", "");
        const ConeSignature general = terminal_cone_signature(ch, q, U64s{c}, subject, group, summaries);
        EXPECT_EQ(fast.signature, general.signature) << trial;
        EXPECT_EQ(fast.canonical_classes, general.canonical_classes) << trial;
      }
    }
    std::vector<ConeRecord> records;
    for (std::uint32_t m = 0; m < k; ++m) {
      records.push_back(terminal_cone_record(ch, q, m, group, std::nullopt));
      const ConeRecord summarized = terminal_cone_record(ch, q, m, group, summaries);
      EXPECT_EQ(records.back().cone, summarized.cone);
      EXPECT_EQ(records.back().signature.signature, summarized.signature.signature) << trial;
      EXPECT_EQ(records.back().terminal, m);
    }
    if (!sym.mutated) {
      ++shared;
      for (const ConeRecord& r : records) EXPECT_EQ(r.signature.signature, records[0].signature.signature) << trial;
    }
  }
  EXPECT_GT(shared, 100);
}

// ---- The keyword grammar ------------------------------------------------------

// Quoted keywords as keys and values: over the bytes of the tokens that hold
// no letter every keyword looks alike. The cone certificate takes them all
// at once, its batch maps pass the walk, and every keyword has one cone
// signature with a canonical order, and one hyperedge encoding.
TEST(TiConeCertificate, AllKeywordsOfTheKeywordGrammar) {
  const ti_test::KeywordGrammar g = ti_test::keyword_grammar(ti_test::colour_words());
  const U32s& keywords = g.keywords;
  ASSERT_EQ(keywords.size(), ti_test::colour_words().size());
  const DFA& lexer = g.lexer();
  const TiContext context = context_of(lexer, ti_test::KEYWORD_BYTES);
  const TiCharacterization ch = characterized(context);
  const SupportQuotient& q = *ch.reusable_support_quotient;
  const std::optional<ConeCorrespondence> certificate = check_candidate_cone(ch, q, keywords);
  ASSERT_TRUE(certificate);
  EXPECT_TRUE(ti_test::batch_maps_pass(context, ch, keywords, *certificate));
  std::vector<std::uint8_t> group(lexer.group_count(), 0), exclusion(q.class_count(), 0);
  for (const std::uint32_t k : keywords) group[k] = 1;
  for (const U64s& part : *certificate) {
    for (const std::uint64_t c : part) exclusion[c] = 1;
  }
  const ConeRecord first = terminal_cone_record(ch, q, keywords[0], group, std::nullopt);
  ASSERT_TRUE(first.signature.canonical_classes);
  const std::optional<U64s> first_edges =
      check_candidate_hyperedges(ch, q, (*certificate)[0], keywords[0], group, keywords.size(), exclusion);
  ASSERT_TRUE(first_edges);
  for (std::size_t i = 1; i < keywords.size(); ++i) {
    const ConeRecord record = terminal_cone_record(ch, q, keywords[i], group, std::nullopt);
    EXPECT_EQ(record.signature.signature, first.signature.signature) << keywords[i];
    EXPECT_TRUE(record.signature.canonical_classes) << keywords[i];
    EXPECT_EQ(check_candidate_hyperedges(ch, q, (*certificate)[i], keywords[i], group, keywords.size(), exclusion),
              first_edges)
        << keywords[i];
  }
}

}  // namespace
}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
