// Lark terminal resolution: the pass after parsing that makes every terminal
// rule one self-contained expression. It checks what terminal bodies refer
// to, replaces each reference inside a terminal body by the referenced
// terminal's fully inlined body (each terminal resolved once, cycles
// refused), checks the references of the parser rules, and orders the final
// rule list: a synthesized terminal `start` when the chosen start rule is a
// terminal, then the terminal rules in source order, then the parser rules.
//
// After the pass no terminal body holds a `Ref`, and every `Ref` of a parser
// body names a rule of the list.
//
// Inlining copies bodies, so a few lines can ask for an exponentially large
// expansion; the pass refuses expansions beyond a size budget that the caller
// gives and beyond `MAX_INLINED_TERMINAL_DEPTH` levels, and it walks the
// reference chains with an explicit stack rather than by recursion.
//
// Called by `parse_lark_grammar`; failures throw a GrammarParse
// `ConstraintError`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "grammar/grammar_expr.hpp"

namespace quarvel::import::lark {

// Tree levels an inlined terminal body may reach; four levels per group
// level is what the parser itself can produce.
inline constexpr std::uint32_t MAX_INLINED_TERMINAL_DEPTH = 4 * grammar::MAX_EXPRESSION_NESTING;

struct LarkRuleList {
  std::vector<grammar::NamedRule> rules;
  std::string start;
};

// `size_budget` bounds the emitted terminal bodies together, counted as
// expression nodes plus the bytes of their texts.
LarkRuleList resolve_lark_terminals(LarkRuleList parsed, std::size_t size_budget);

}  // namespace quarvel::import::lark
