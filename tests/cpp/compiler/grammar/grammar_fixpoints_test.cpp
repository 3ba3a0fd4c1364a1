// The worklist fixpoints and the resumed right-corner cycle search against
// plain references on random rule lists: rounds over every rule until
// nothing changes, and a fresh search of a freshly built graph after every
// splice; the by-nonterminal splicer against a splice that rebuilds the
// whole list; the flat corner-cycle search against the ordered-map graph.
#include <gtest/gtest.h>

#include <random>

#include "compiler/grammar/grammar_graphs.hpp"
#include "compiler/grammar/rule_helpers.hpp"

namespace quarvel::compiler::grammar_transforms {
namespace {

// `nonterminals` left-hand sides with one to four rules each, bodies of up
// to four symbols that lean to nonterminals (long corner chains, cycles,
// empty and unproductive nonterminals all occur), ids above the bound too.
RuleList random_rules(std::mt19937& random, std::uint32_t nonterminals) {
  RuleList rules;
  for (std::uint32_t lhs = 0; lhs < nonterminals; ++lhs) {
    const std::uint32_t count = 1 + random() % 4;
    for (std::uint32_t r = 0; r < count; ++r) {
      Rule rule{lhs, {}};
      const std::uint32_t length = random() % 5;
      for (std::uint32_t i = 0; i < length; ++i) {
        rule.rhs.push_back(random() % 3 == 0 ? Symbol::terminal(random() % 3)
                                             : Symbol::nonterminal(random() % (nonterminals + 2)));
      }
      rules.push_back(std::move(rule));
    }
  }
  std::shuffle(rules.begin(), rules.end(), random);
  return rules;
}

NullableSet rounds_nullable(const RuleList& rules, std::uint32_t bound) {
  NullableSet nullable;
  for (bool added = true; added;) {
    added = false;
    for (const Rule& rule : rules) {
      if (rule.lhs >= bound) continue;
      const bool all = std::all_of(rule.rhs.begin(), rule.rhs.end(),
                                   [&](const Symbol& s) { return s.is_nonterminal() && nullable.contains(s.id); });
      if (all) added |= nullable.insert(rule.lhs).second;
    }
  }
  return nullable;
}

NullableSet rounds_non_empty(const RuleList& rules, std::uint32_t bound) {
  NullableSet productive, non_empty;
  for (bool added = true; added;) {
    added = false;
    for (const Rule& rule : rules) {
      if (rule.lhs >= bound) continue;
      bool counts = true, yields = false;
      for (const Symbol& s : rule.rhs) {
        if (s.is_terminal()) {
          yields = true;
        } else if (!productive.contains(s.id)) {
          counts = false;
        } else if (non_empty.contains(s.id)) {
          yields = true;
        }
      }
      if (!counts) continue;
      added |= productive.insert(rule.lhs).second;
      if (yields) added |= non_empty.insert(rule.lhs).second;
    }
  }
  return non_empty;
}

TEST(GrammarFixpointsTest, WorklistSetsEqualRoundsOverTheRules) {
  std::mt19937 random(7);
  std::size_t nullable_members = 0, non_empty_members = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::uint32_t nonterminals = 2 + trial % 30;
    const RuleList rules = random_rules(random, nonterminals);
    const std::uint32_t bound = trial % 3 == 0 ? nonterminals / 2 : 0xFFFFFFFFu;
    const NullableSet nullable = nullable_nonterminals_below(rules, bound);
    EXPECT_EQ(nullable, rounds_nullable(rules, bound)) << trial;
    const NullableSet non_empty = non_empty_deriving_nonterminals(rules, bound);
    EXPECT_EQ(non_empty, rounds_non_empty(rules, bound)) << trial;
    nullable_members += nullable.size();
    non_empty_members += non_empty.size();
  }
  EXPECT_GT(nullable_members, 300u);
  EXPECT_GT(non_empty_members, 1000u);
}

TEST(GrammarFixpointsTest, ResumedCycleSearchFindsWhatAFreshSearchFinds) {
  std::mt19937 random(11);
  std::size_t cycles = 0;
  for (int trial = 0; trial < 200; ++trial) {
    RuleList rules = random_rules(random, 3 + trial % 20);
    const NullableSet nullable = nullable_nonterminals(rules);
    RightCornerCycleSearch search(rules, nullable);
    for (int step = 0; step < 60; ++step) {
      const auto fresh = find_nonterminal_cycle(right_corner_graph(rules, nullable), 2, true);
      const auto resumed = search.next_cycle();
      ASSERT_EQ(resumed, fresh) << "trial " << trial << " step " << step;
      if (!fresh) break;
      ++cycles;
      if (!inline_right_corner(rules, (*fresh)[0], (*fresh)[1], nullable, 4000)) break;
      search.rules_changed(rules, (*fresh)[0]);
    }
  }
  EXPECT_GT(cycles, 1000u);
}

// The corner graph with every node `kept` does not mark taken out, as
// ordered maps: the reference for the flat search.
NonterminalGraph kept_corner_graph(const RuleList& rules, const NullableSet& nullable, CornerSide side,
                                   const std::vector<char>& kept) {
  const auto is_kept = [&](std::uint32_t id) { return id < kept.size() && kept[id]; };
  NonterminalGraph out;
  const NonterminalGraph full =
      side == CornerSide::Left ? left_corner_graph(rules, nullable) : right_corner_graph(rules, nullable);
  for (const auto& [key, successors] : full) {
    if (!is_kept(key)) continue;
    auto& into = out[key];
    for (std::uint32_t s : successors)
      if (is_kept(s)) into.insert(s);
  }
  return out;
}

TEST(GrammarFixpointsTest, FlatCornerCycleSearchFindsWhatTheGraphSearchFinds) {
  std::mt19937 random(23);
  std::size_t cycles = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::uint32_t nonterminals = 2 + trial % 24;
    const RuleList rules = random_rules(random, nonterminals);
    const NullableSet nullable = nullable_nonterminals(rules);
    // Marks short of the ids in use, every id kept, and holes in between.
    std::vector<char> kept(random() % (nonterminals + 3), 1);
    if (trial % 3 != 0)
      for (char& mark : kept) mark = random() % 4 != 0;
    for (const CornerSide side : {CornerSide::Left, CornerSide::Right}) {
      for (const std::uint64_t minimum : {1u, 2u}) {
        const auto expected = find_nonterminal_cycle(kept_corner_graph(rules, nullable, side, kept), minimum, false);
        ASSERT_EQ(find_kept_corner_cycle(rules, nullable, side, kept, minimum), expected)
            << "trial " << trial << " minimum " << minimum;
        cycles += expected.has_value();
      }
    }
  }
  EXPECT_GT(cycles, 400u);
}

struct RightCornerSearchPair {
  RightCornerCycleSearch from_splicer;
  RightCornerCycleSearch from_list;
};

// B's bodies spliced at its right-corner occurrence in each rule of A, the
// whole list rebuilt in order.
RuleList rebuilt_splice(const RuleList& rules, std::uint32_t a, std::uint32_t b, const NullableSet& nullable) {
  std::vector<SymbolList> bodies;
  for (const Rule& rule : rules)
    if (rule.lhs == b) bodies.push_back(rule.rhs);
  RuleList out;
  for (const Rule& rule : rules) {
    std::size_t at = rule.rhs.size();
    if (rule.lhs == a && !bodies.empty()) {
      for (std::size_t i = rule.rhs.size(); i-- > 0;) {
        if (!rule.rhs[i].is_nonterminal()) break;
        if (rule.rhs[i].id == b) {
          at = i;
          break;
        }
        if (i == 0 || !nullable.contains(rule.rhs[i].id)) break;
      }
    }
    if (at == rule.rhs.size()) {
      out.push_back(rule);
      continue;
    }
    for (const SymbolList& body : bodies) {
      Rule spliced{a, SymbolList(rule.rhs.begin(), rule.rhs.begin() + static_cast<std::ptrdiff_t>(at))};
      spliced.rhs.insert(spliced.rhs.end(), body.begin(), body.end());
      spliced.rhs.insert(spliced.rhs.end(), rule.rhs.begin() + static_cast<std::ptrdiff_t>(at) + 1, rule.rhs.end());
      out.push_back(std::move(spliced));
    }
  }
  return out;
}

std::vector<SymbolList> bodies_in_list(const RuleList& rules, std::uint32_t lhs) {
  std::vector<SymbolList> bodies;
  for (const Rule& rule : rules)
    if (rule.lhs == lhs) bodies.push_back(rule.rhs);
  return bodies;
}

std::vector<SymbolList> bodies_in_splicer(const RightCornerSplicer& splicer, std::uint32_t lhs) {
  std::vector<const SymbolList*> found;
  splicer.bodies_of(lhs, found);
  std::vector<SymbolList> bodies;
  for (const SymbolList* body : found) bodies.push_back(*body);
  return bodies;
}

// The cycles the search finds drive both; a refused splice (one rule over
// the limit) must leave the splicer as it was, and the search fed from the
// splicer must keep finding what the rebuilt list gives it.
TEST(GrammarFixpointsTest, SplicerGivesTheRebuiltListsOrder) {
  std::mt19937 random(23);
  std::size_t spliced = 0, refused = 0;
  for (int trial = 0; trial < 200; ++trial) {
    RuleList reference = random_rules(random, 3 + trial % 20);
    const NullableSet nullable = nullable_nonterminals(reference);
    RightCornerSearchPair searches{RightCornerCycleSearch(reference, nullable), RightCornerCycleSearch(reference, nullable)};
    RightCornerSplicer splicer(reference);
    std::vector<const SymbolList*> bodies;
    for (int step = 0; step < 60; ++step) {
      const auto cycle = searches.from_splicer.next_cycle();
      ASSERT_EQ(cycle, searches.from_list.next_cycle()) << "trial " << trial << " step " << step;
      if (!cycle) break;
      const auto [a, b] = std::pair{(*cycle)[0], (*cycle)[1]};
      RuleList next = rebuilt_splice(reference, a, b, nullable);
      if (next.size() > 4000) break;
      if (next.size() > reference.size()) {
        ASSERT_FALSE(splicer.splice(a, b, nullable, next.size() - 1));
        ASSERT_EQ(bodies_in_splicer(splicer, a), bodies_in_list(reference, a));
        ++refused;
      }
      ASSERT_TRUE(splicer.splice(a, b, nullable, next.size()));
      reference = std::move(next);
      ASSERT_EQ(bodies_in_splicer(splicer, a), bodies_in_list(reference, a)) << "trial " << trial;
      splicer.bodies_of(a, bodies);
      searches.from_splicer.rules_changed(a, bodies);
      searches.from_list.rules_changed(reference, a);
      ++spliced;
    }
    EXPECT_EQ(std::move(splicer).take(), reference) << "trial " << trial;
  }
  EXPECT_GT(spliced, 1000u);
  EXPECT_GT(refused, 100u);
}

}  // namespace
}  // namespace quarvel::compiler::grammar_transforms
