// The lexer groups of a grammar made from a JSON Schema, and the JSON
// transform of the import pipeline.
//
// Groups: "json_other" (class 0), "json_literals" (class 1), and for pattern
// terminals (class 2) a family group "json_pattern_family_<n>", a singleton
// group "json_pattern_<terminal>" or "json_patterns". Terminals whose
// resolved lexer expressions are structurally equal always share one group:
// the larger class wins, and of two families the bytewise smaller name wins
// (so family 10 beats family 9). Every anonymous literal of a nonterminal
// body goes to "json_literals". Internal terminals and nonterminals never get
// a group.
//
// Two runs: the first assignment at the end of document lowering, from the
// classes and families the lowering recorded; the reassignment after the
// transform (and in the qvel dump), from the group names the grammar already
// carries.
//
// Both runs need to know which emitting terminals have equal resolved
// expressions, and on a large schema resolving, hashing and comparing them is
// a sizeable share of the import (a schema repeats one key expression over
// thousands of terminals). Both work on a numbering of the expressions (equal
// expressions, equal numbers), so each expression is hashed once and compared
// only on a hash match, and no expression is copied. The import hands its
// numbering to the next reassignment on the same thread, which takes it only
// when the grammar's terminal rules (names, flags and bodies, in rule order)
// are still equal to those the import resolved: the passes between them
// (factoring, exact subtraction lowering) rewrite only non-terminal rules, and
// anything else resolves afresh. The result is the same either way; only the
// work differs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automata/lexer/expr.hpp"
#include "grammar/grammar_expr.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::import::json_schema {

// Emitting terminal name -> its lexer expression with references to other
// terminal rules inlined (looked up by name only; the groups follow rule
// order). Throws the conversion's ConstraintError.
using ResolvedTerminalExprs = platform::FlatHashMap<std::string, automata::lexer::Expr>;
ResolvedTerminalExprs resolve_emitting_terminal_exprs(const grammar::NamedGrammar& grammar);

// One number per emitting terminal, in rule order: terminals whose resolved
// expressions are equal share a number; numbers run from 0 in the order their
// expressions first appear. Every emitting terminal must be in `resolved`.
struct TerminalExprNumbers {
  std::vector<std::uint32_t> of_terminal;
  std::uint32_t count = 0;
};
TerminalExprNumbers number_terminal_exprs(const grammar::NamedGrammar& grammar, const ResolvedTerminalExprs& resolved);

// Keeps `numbers` (those of `grammar`) for the next reassignment on this
// thread, replacing any kept before.
void hand_on_terminal_expr_numbers(const grammar::NamedGrammar& grammar, TerminalExprNumbers numbers);

// What the lowering recorded of its terminals: the lexer class by name (0
// when absent) and, for a pattern terminal of a family, the family name.
struct TerminalGroupInputs {
  const platform::FlatHashMap<std::string, std::uint8_t>& lexer_classes;
  platform::FlatHashMap<std::string, std::string> families;
};

// The first assignment: replaces the terminal-to-group map from the inputs
// (looked up for every emitting terminal in rule order) and the numbering of
// `grammar`'s terminal expressions.
void assign_first_json_lexer_groups(grammar::NamedGrammar& grammar, const TerminalExprNumbers& numbers,
                                    const TerminalGroupInputs& inputs);

// Every literal of every nonterminal body -> "json_literals".
void assign_json_literal_groups(grammar::NamedGrammar& grammar);
void assign_literals_to_group(grammar::NamedGrammar& grammar, const std::string& group, grammar::LiteralSet literals);

// The reassignment. Reads QUARVEL_JSON_PATTERN_SINGLETONS afresh (strict
// boolean, default on).
void assign_json_lexer_families(grammar::NamedGrammar& grammar);

// The transform of the JSON Schema format: exact subtraction lowering when
// QUARVEL_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS is on, then the reassignment.
void lower_exact_subtractions(grammar::NamedGrammar& grammar);

}  // namespace quarvel::import::json_schema
