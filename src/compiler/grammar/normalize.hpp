// Grammar normalization for GLR: brings a rule list into the shape the LR(1)
// construction and the run-time parser expect.
//
// After `normalize_grammar`: null productions are inlined away as far as
// null-production inlining can; right recursion through several
// nonterminals is collapsed and direct right recursion at the end of a rule
// has become left recursion; left recursion through two or more
// nonterminals (also behind nullable prefixes) has become direct left
// recursion; repeated rules are gone and rules the start cannot reach are
// dropped. Each rewrite keeps the language of every nonterminal (apart from
// the empty string, which null-production inlining removes).
//
// The fixed-point loops carry generous iteration bounds; reaching one is an
// internal stop naming the bound, never a hang. Called by the grammar
// transform driver.
#pragma once

#include <cstdint>

#include "compiler/grammar/rule_list.hpp"

namespace quarvel::compiler::grammar_transforms {

inline constexpr std::uint32_t MAX_RIGHT_RECURSION_STEPS = 200;
inline constexpr std::uint32_t MAX_NORMALIZE_ITERATIONS = 1000;
// Normalization may grow a grammar, but some shapes (right recursion whose
// removal is capped per pass) grow it again on every pass; past this many
// rules, and past NORMALIZE_GROWTH_LIMIT times the rules it started with,
// the compile stops with a Compilation error naming the limit.
inline constexpr std::size_t NORMALIZE_RULE_FLOOR = 20000;
inline constexpr std::size_t NORMALIZE_GROWTH_LIMIT = 8;
inline constexpr std::uint32_t MAX_HIDDEN_LEFT_RECURSION_PASSES = 1000;

// Breaks right-recursive cycles of two or more nonterminals (at most 200
// steps), then turns direct right recursion into left recursion with fresh
// ids from `next_nonterminal_id` (advanced). Returns the step-cap flag.
// Right-corner inlining multiplies a rule by its corner's bodies at every
// step; past the growth limit above (counted from the rules it starts with)
// it stops with the same Compilation error as the normalization.
bool eliminate_right_recursion(RuleList& rules, std::uint32_t& next_nonterminal_id);
// The growth limit for a rule list that starts with `rules` rules, and its error.
std::size_t normalize_rule_limit(std::size_t rules);
[[noreturn]] void throw_normalize_growth(std::size_t limit);

// Removes left recursion through two or more nonterminals; `iteration`
// labels the profile lines. Left-corner expansion multiplies the bodies along
// a cycle, so past `rule_limit` rules it stops with the growth error above.
// Returns whether the rules changed.
bool eliminate_hidden_left_recursion(RuleList& rules, const NullableSet& nullable, std::uint32_t iteration,
                                     std::size_t rule_limit);

void remove_unreachable_rules(RuleList& rules, std::uint32_t start);

void normalize_grammar(GrammarDef& grammar, std::uint32_t start);

}  // namespace quarvel::compiler::grammar_transforms
