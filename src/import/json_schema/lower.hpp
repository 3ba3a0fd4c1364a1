// Document lowering and the finish pass of a JSON Schema import.
//
// `lower_json_document` consumes the lowering context: it lowers the root
// into the rule "schema_root_<n>" (entering "#" in the reference memo first,
// so that "$ref": "#" ends at the root rule), appends that rule and "start",
// and finishes: terminal bodies simplified, every body simplified, terminal
// expressions resolved, first lexer groups, the repeated single-byte
// terminal audit, the literal groups; the numbering of the resolved
// expressions is then handed on to the reassignment of the transform. Profile lines are printed
// only for a lowering that succeeds. Errors are GrammarParse
// ConstraintErrors.
//
// `finish_json_grammar` is the part after the root lowering, on its own so
// that hand-built rule lists can be finished too.
//
// `audit_repeated_single_byte_terminals` prints one warning line per
// grammar-level repetition of a terminal that matches lone bytes (those give
// tokens spanning many one-byte terminals); it always runs and changes
// nothing.
#pragma once

#include <string>

#include "grammar/grammar_expr.hpp"
#include "import/json_schema/lowerer.hpp"
#include "import/json_schema/mod.hpp"

namespace quarvel::import::json_schema {

grammar::NamedGrammar lower_json_document(SchemaLowerer lowerer, const Schema& root);

grammar::NamedGrammar finish_json_grammar(SchemaLowerer lowerer, const std::string& root_name, GrammarExpr root_body);

void audit_repeated_single_byte_terminals(const grammar::NamedGrammar& grammar, const ResolvedTerminalExprs& resolved);

// The audit line of one flagged repetition (without the line feed).
std::string repeated_single_byte_warning(const std::string& rule, const std::string& terminal,
                                         const grammar::RepeatQuantifier& repeat, const std::string& alphanumeric,
                                         const std::string& problematic, std::size_t alphanumeric_count);

}  // namespace quarvel::import::json_schema
