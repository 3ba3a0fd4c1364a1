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

// A rule list taking many right-corner splices in a row. A splice only
// rewrites the rules of A, so the rules are reached by left-hand side and a
// splice costs what A's and B's rules hold, not the whole list. Every rule
// keeps its place and holds the bodies spliced into it, in order, so `take`
// gives the very list the same `inline_right_corner` calls would give.
class RightCornerSplicer {
 public:
  explicit RightCornerSplicer(RuleList rules);
  // `inline_right_corner` on the held rules.
  bool splice(std::uint32_t a, std::uint32_t b, const NullableSet& nullable, std::size_t limit);
  // The current bodies of `lhs`, in list order, into `out` (cleared first).
  void bodies_of(std::uint32_t lhs, std::vector<const SymbolList*>& out) const;
  RuleList take() &&;

 private:
  RuleList rules_;
  // By rule: the bodies spliced into it; empty while it is unchanged (a
  // splice never leaves a rule without bodies).
  std::vector<std::vector<SymbolList>> spliced_;
  // The rule indices of each left-hand side, ascending: `by_lhs_` from
  // `lhs_starts_[lhs]` to `lhs_starts_[lhs + 1]`.
  std::vector<std::uint32_t> lhs_starts_;
  std::vector<std::uint32_t> by_lhs_;
  std::size_t size_ = 0;
  bool changed_ = false;
};
void right_to_left_recursion(RuleList& rules, const FreshHelperMap& helpers);

// A nonterminal set read by id, for scans that test every symbol of every
// rule: one flag per id up to the set's largest member (ids are dense).
class NonterminalFlags {
 public:
  explicit NonterminalFlags(const NullableSet& set);
  bool contains(std::uint32_t id) const { return id < flags_.size() && flags_[id] != 0; }

 private:
  std::vector<char> flags_;
};

// The maximal runs of two or more nullable nonterminals in `rhs`.
std::vector<SymbolRun> nullable_runs(const SymbolList& rhs, const NonterminalFlags& nullable);
std::vector<SymbolRun> nullable_runs(const SymbolList& rhs, const NullableSet& nullable);
// Only rules whose lhs is below `bound` take part.
NullableSet non_empty_deriving_nonterminals(const RuleList& rules, std::uint32_t bound);

void dedup_rules(RuleList& rules);

}  // namespace quarvel::compiler::grammar_transforms
