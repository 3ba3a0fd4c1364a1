// The worklist fixpoints and the resumed right-corner cycle search against
// plain references on random rule lists: rounds over every rule until
// nothing changes, and a fresh search of a freshly built graph after every
// splice.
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

}  // namespace
}  // namespace quarvel::compiler::grammar_transforms
