// The qvel parser: recursive descent with one token of look-ahead over the
// scanner's token list, producing a `NamedGrammar`. It builds the automata
// of `fa` / `nfa` blocks as `ExprNFA` records and expands the `@literals`
// lexer-group shorthand at the end of input.
//
// Every failure is a GrammarParse `ConstraintError` carrying one fixed
// message; nothing of a partial grammar escapes. Untrusted text is bounded:
// expression nesting by `MAX_EXPRESSION_NESTING` levels and FA state numbers
// by the budget `QvelParseLimits::max_fa_state_count` shared by all blocks, which `parse_qvel` derives from
// the size of the text (a state number allocates that many states).
//
// `parse_qvel` is the parse callback of the "qvel" source format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/grammar_expr.hpp"
#include "grammar/qvel_scanner.hpp"
#include "platform/errors.hpp"

namespace quarvel::grammar {

struct QvelTokenStream {
  std::vector<QvelToken> tokens;
  std::size_t position = 0;
};

struct QvelParseLimits {
  // Budget of FA states over all fa blocks of one text.
  std::uint64_t max_fa_state_count = 0;
  std::uint32_t max_nesting = MAX_EXPRESSION_NESTING;
};

// The limits for a text of `text_size` bytes: every FA state the text can
// name without gaps costs it at least one byte, plus a fixed allowance.
QvelParseLimits qvel_parse_limits_for_text(std::size_t text_size);

NamedGrammar parse_qvel(std::string_view text);
NamedGrammar parse_qvel_tokens(QvelTokenStream& stream, const QvelParseLimits& limits);

ConstraintError make_grammar_parse_error(std::string_view message);

}  // namespace quarvel::grammar
