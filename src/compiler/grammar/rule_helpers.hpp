// Small operations on rule lists that the rewrite passes share.
//
// - `inline_right_corner` splices B's bodies into A's rules at B's
//   right-corner occurrence (one link of a right-recursive cycle less);
// - `right_to_left_recursion` turns direct right recursion A -> alpha A into
//   left recursion through a helper A' = alpha+;
// - `nullable_runs`, `non_empty_deriving_nonterminals`: queries of
//   null-production inlining;
// - `nullable_nonterminals`, `rules_equal`: the basic queries.
// Each operation states where its output rules go, since rule order decides
// the parse table's rule numbers. `dedup_rules` removes rules that repeat an
// earlier rule of the same nonterminal once single-body nonterminals are
// expanded (at most 4096 symbols per expansion); survivors keep their order.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>

#include "compiler/grammar/rule_list.hpp"

namespace quarvel::compiler::grammar_transforms {

// An inclusive run of positions in one right-hand side.
using SymbolRun = std::pair<std::uint64_t, std::uint64_t>;
using FreshHelperMap = absl::btree_map<std::uint32_t, std::uint32_t>;

inline constexpr std::size_t MAX_EXPANSION_SYMBOLS = 4096;

NullableSet nullable_nonterminals(const RuleList& rules);
// The same, with only the rules whose lhs is below `bound` taking part.
NullableSet nullable_nonterminals_below(const RuleList& rules, std::uint32_t bound);
bool rules_equal(const RuleList& a, const RuleList& b);

// False (rules untouched) when the result would hold more than `limit` rules.
bool inline_right_corner(RuleList& rules, std::uint32_t a, std::uint32_t b, const NullableSet& nullable,
                         std::size_t limit = SIZE_MAX);
void right_to_left_recursion(RuleList& rules, const FreshHelperMap& helpers);

std::vector<SymbolRun> nullable_runs(const SymbolList& rhs, const NullableSet& nullable);
// Only rules whose lhs is below `bound` take part.
NullableSet non_empty_deriving_nonterminals(const RuleList& rules, std::uint32_t bound);

void dedup_rules(RuleList& rules);

}  // namespace quarvel::compiler::grammar_transforms
