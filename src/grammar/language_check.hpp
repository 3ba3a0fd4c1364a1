// Whether a compiler grammar's start symbol derives at least one finite text.
//
// A nonterminal derives a text when one of its rules has only symbols that
// do (the least fixpoint, iterated to a standstill over the rule list); a
// terminal does unless its language is plainly empty: a lexer expression
// made of an empty choice, a repeat whose maximum is below its minimum or an
// empty byte class, through sequences, choices, repeats with a minimum and
// the left operands of intersections and exclusions. A Pattern, a DFA, or an
// intersection or exclusion of two non-empty operands counts as non-empty:
// the answer may say "derives a text" for a grammar that derives none, never
// the other way round. The end-of-input terminal derives the empty text.
//
// Costs: linear in the rules times the rounds of the fixpoint (at most one
// round per nonterminal, usually a few), plus one walk per terminal.
//
// Caller: the import pipeline, which refuses such a grammar (of any source
// format) with EMPTY_LANGUAGE_ERROR before either road compiles it.
#pragma once

#include "grammar/grammar_def.hpp"

namespace quarvel::grammar {

inline constexpr char EMPTY_LANGUAGE_ERROR[] =
    "the language is empty: no finite text derives from the start rule (a schema or grammar that admits nothing)";

bool start_derives_text(const GrammarDef& grammar);

}  // namespace quarvel::grammar
