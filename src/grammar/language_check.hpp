// Whether a compiler grammar's start symbol derives at least one finite text.
//
// A nonterminal derives a text when one of its rules has only symbols that
// do (the least fixpoint, found by a worklist over rules with a count of
// symbols not yet known to derive one); a
// terminal does unless its language is plainly empty: a lexer expression
// made of an empty choice, a repeat whose maximum is below its minimum or an
// empty byte class, through sequences, choices, repeats with a minimum and
// the left operands of intersections and exclusions. A Pattern, a DFA, or an
// intersection or exclusion of two non-empty operands counts as non-empty:
// the answer may say "derives a text" for a grammar that derives none, never
// the other way round. The end-of-input terminal derives the empty text.
//
// `start_derives_text_over` is the same fixpoint with the caller's rule for
// which terminals count (the compile asks it whether the start derives the
// empty text, counting the terminals whose language holds it).
//
// Costs: linear in the grammar, plus one walk per terminal.
//
// Callers: the import pipeline, which refuses such a grammar (of any source
// format) with EMPTY_LANGUAGE_ERROR before either road compiles it; the
// compile's empty-text rule.
#pragma once

#include <cstdint>
#include <functional>

#include "grammar/grammar_def.hpp"

namespace quarvel::grammar {

inline constexpr char EMPTY_LANGUAGE_ERROR[] =
    "the language is empty: no finite text derives from the start rule (a schema or grammar that admits nothing)";

bool start_derives_text(const GrammarDef& grammar);

bool start_derives_text_over(const GrammarDef& grammar, const std::function<bool(std::uint32_t)>& terminal_counts);

}  // namespace quarvel::grammar
