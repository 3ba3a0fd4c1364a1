// Null-production inlining: a rule list without empty productions that
// derives, for every nonterminal, the same non-empty strings.
//
// Two phases, always both:
// - compress: every maximal run of two or more nullable nonterminals in a
//   rule becomes one fresh nullable nonterminal W -> R | (empty), R the root
//   of a binary optional tree deriving the run's non-empty strings, so a run
//   costs one nullable position;
// - exhaustive: every rule with n nullable positions becomes its 2^n
//   variants, empty variants dropped, duplicates dropped (first copy kept).
// More than 20 nullable positions in one rule is a hard limit (internal stop).
// Called by grammar normalization in every iteration and once in its tail.
#pragma once

#include <cstdint>
#include <optional>

#include "compiler/grammar/rule_list.hpp"

namespace quarvel::compiler::grammar_transforms {

inline constexpr std::uint64_t MAX_NULLABLE_POSITIONS = 20;

// Only rules whose lhs is below `bound` take part in the compress phase's
// nullable and non-empty analyses; all rules are rewritten and emitted.
RuleList inline_null_productions(const RuleList& rules, std::uint32_t bound);

// Replaces `rules` by the result and sets `next_nonterminal_id` to one more
// than the largest id of the result (1 when it is empty).
void inline_null_productions_in_place(RuleList& rules, std::uint32_t& next_nonterminal_id);

}  // namespace quarvel::compiler::grammar_transforms
