// The qvel printer: writes a `NamedGrammar` as qvel text that the qvel
// parser reads back. Header first (start, ignore, lexer groups, with the
// `@literals` shorthand where it covers the anonymous literals), then one
// blank line, then the rules in stored order; `ExprNFA` rule bodies become
// `fa` blocks.
//
// Printing then parsing gives an equal grammar except for the forms that the
// text cannot carry (see `format_grammar_expr`): LexerDfa, nested ExprNFA,
// Regex outside terminal rules, a Subtract with a Seq on the right, Group
// outside subtrahends and separated items, non-ASCII class and regex texts,
// the empty Choice, and the internal flag of non-terminal rules.
//
// Used by `dump_json_schema_grammar_qvel` (the `_internal` inspection dump).
#pragma once

#include <string>
#include <string_view>

#include "grammar/grammar_expr.hpp"

namespace quarvel::grammar {

std::string print_named_grammar_qvel(const NamedGrammar& grammar);

// The qvel dump of a JSON Schema's grammar lives with the JSON Schema import
// (import/json_schema/qvel_dump), which this layer may not include.

}  // namespace quarvel::grammar
