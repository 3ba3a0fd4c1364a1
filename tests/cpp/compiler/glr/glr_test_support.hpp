// Test support for the grammar analysis and parse-table tests: a compact
// grammar builder, an Earley recognizer as the language oracle, and a small
// reference GLR recognizer that runs a table over explicit stacks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/glr/table/table.hpp"
#include "grammar/grammar_def.hpp"

namespace quarvel::compiler::glr::testing {

// Rule text: lhs digit, then symbols; lowercase letters are terminals
// (a = 0, b = 1, ...), uppercase letters nonterminals (A = 0, ...), e.g.
// "S" grammar: {"A -> a B", "B ->"}. Symbols are separated by spaces.
grammar::GrammarDef make_grammar(std::uint32_t num_terminals, const std::vector<std::string>& rules,
                                 char start = 'S');

// Whether the grammar derives the terminal string (Earley, epsilon-safe).
bool earley_accepts(const grammar::GrammarDef& grammar, const std::vector<std::uint32_t>& input);

// Runs the table as a GLR recognizer over explicit stacks (replace flags and
// forwarded shifts, Split cells, Default rows, guarded and plain stack shifts); stacks beyond
// `max_depth` entries are dropped, which bounds the search for grammars
// whose reductions grow the stack without reading input.
bool table_accepts(const GLRTable& table, const std::vector<std::uint32_t>& input, std::size_t max_depth = 48);

// Every string over [0, num_terminals) of length 0 .. max_length.
std::vector<std::vector<std::uint32_t>> all_strings(std::uint32_t num_terminals, std::size_t max_length);

std::string describe(const std::vector<std::uint32_t>& input);

}  // namespace quarvel::compiler::glr::testing
