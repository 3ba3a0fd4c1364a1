// The empty text in a grammar's language, one rule for both compile roads.
//
// The grammar transforms keep the non-empty strings of a language only, so
// whether the start derives the empty text is read from the grammar before
// them (`admits_empty_text`) and given back to the table afterwards
// (`accept_empty_text`): the initial row then accepts at the end of input and
// a fresh state of such a language reads as complete. A grammar whose start
// derives no terminal at all (an empty rule body, with no end token to close
// it) is refused there with a compilation error naming the start rule, before
// the tables see a degenerate rule set.
//
// Callers: the static compile entries and the dynamic compile.
#pragma once

#include "compiler/glr/table/table.hpp"
#include "grammar/grammar_def.hpp"

namespace quarvel::compiler::pipeline {

// `grammar` is the grammar before its transforms. Throws the compilation
// error for a grammar of the empty text alone; else whether the empty text
// is in its language (terminals whose language holds it counting as empty).
bool admits_empty_text(const grammar::GrammarDef& grammar);

// The initial row accepts at the end of input, beside whatever it already
// does there.
void accept_empty_text(glr::GLRTable& table);

}  // namespace quarvel::compiler::pipeline
