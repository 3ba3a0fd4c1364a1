// The grammar preconditions at the table-build boundary: the shape that the
// later stages (terminal characterisation, commit templates, the GSS) can
// handle. `check_grammar_preconditions` reads an analysed grammar and returns
// none, or one line per violated check joined with "\n", in the order:
// reachable nullable nonterminals, reachable zero-length productions,
// right-recursive cycle, indirect left-recursive cycle. It never changes or
// repairs the grammar; the analysis task and the dynamic compile stop with
// "[quarvel] grammar precondition violations:\n" + the text.
// Pure; may run on any compile worker.
#pragma once

#include <optional>
#include <string>

#include "compiler/glr/analysis/analyzed_grammar.hpp"

namespace quarvel::compiler::pipeline {

inline constexpr const char* GRAMMAR_PRECONDITION_STOP_PREFIX = "[quarvel] grammar precondition violations:\n";

std::optional<std::string> check_grammar_preconditions(const glr::AnalyzedGrammar& grammar);

}  // namespace quarvel::compiler::pipeline
