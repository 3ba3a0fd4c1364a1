// Inlining of nonterminals defined by exactly one rule and used once, or
// whose only rule has a single symbol: their right-hand side replaces their
// uses and their rule goes.
//
// - pre-bound pass: whole acyclic batches per census, no length limit;
// - post-bound pass: one nonterminal per census, only where the user rule
//   stays within the maximum reduction length m.
// Protected nonterminals (named ones and the start) are passed over when the
// switch QUARVEL_INLINE_PROTECTED_NONTERMINALS is off (read at each pass).
// A nonterminal is never inlined into a position that would create a new
// left-corner cycle (A -> X ... with a rule of X beginning with A).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>
#include "platform/flat_hash.hpp"

#include "compiler/grammar/rule_list.hpp"

namespace quarvel::compiler::grammar_transforms {

using ProtectedSet = absl::btree_set<std::uint32_t>;

struct NonterminalUseCensus {
  std::vector<std::optional<std::size_t>> defining_rule;
  std::vector<bool> several_definitions;
  std::vector<std::uint64_t> use_count;
  std::vector<std::optional<std::size_t>> single_user;
  // (first symbol, lhs) of every rule whose right-hand side begins with a
  // nonterminal.
  platform::FlatHashSet<std::pair<std::uint32_t, std::uint32_t>> left_corner_pairs;
};

NonterminalUseCensus count_nonterminal_uses(const RuleList& rules);
ProtectedSet collect_protected_nonterminals(const GrammarDef& grammar);
void inline_single_use_nonterminals(GrammarDef& grammar, const ProtectedSet& protected_set);
// True when a nonterminal was inlined.
bool inline_post_bound_single_use_nonterminals(GrammarDef& grammar, const ProtectedSet& protected_set,
                                               std::uint64_t max_reduction_length);

}  // namespace quarvel::compiler::grammar_transforms
