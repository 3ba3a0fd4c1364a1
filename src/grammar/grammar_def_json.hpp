// The JSON form of the compiler grammar: the reader behind compiling a
// `GrammarDef` given as JSON text instead of a grammar source.
//
// Accepted shape (every record): an object keyed by field name, keys in any
// order, unknown keys skipped with their value; or an array of the field
// values in declaration order (a `GrammarDef` array may stop after its third
// field, the rest defaulting). Enumerations (`Symbol`, `Terminal`, lexer
// `Expr`) are objects with exactly one key, the variant name; `Epsilon` may
// also be the bare string "Epsilon". Integer-keyed maps are objects whose
// keys are decimal u32 texts. At most 127 arrays and objects may be open at
// once, which also bounds the depth of every lexer expression tree built
// here (later walks over those trees recurse).
//
// `read_grammar_def_json` checks shape and numeric ranges only and stops at
// the first problem with a `GrammarDefJsonError` whose message ends with
// " at line L column C". `grammar_def_from_json` is the entry of the compile
// path: it also checks the ids that later stages index by (terminal ids
// dense from 0 and unreserved, rule symbols and the ignore terminal against
// the terminal list, nonterminal ids below the count of nonterminal mentions,
// the start symbol) and that every Pattern terminal parses, returns the
// terminals in id order, and reports every refusal as a GrammarParse
// `ConstraintError` "invalid GrammarDef JSON: " + message.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "grammar/grammar_def.hpp"

namespace quarvel::grammar {

class GrammarDefJsonError : public std::exception {
 public:
  explicit GrammarDefJsonError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Shape-only reader. Throws GrammarDefJsonError.
GrammarDef read_grammar_def_json(std::string_view text);

// Reader plus id checks; terminals in id order. Throws ConstraintError (GrammarParse).
GrammarDef grammar_def_from_json(std::string_view text);

}  // namespace quarvel::grammar
