// Questions the repeated-terminal audit asks of a resolved lexer expression
// without compiling it: the least and greatest match length and the
// positions where a match from a given start can end.
//
// - `expr_min_length` saturates at the largest u64.
// - `expr_max_length`: none means unbounded (a Dfa is unbounded).
// - `expr_match_ends`: the ascending distinct ends q with bytes[start, q)
//   matched; none when it cannot be decided (a Dfa reached, or an unbounded
//   repetition of an operand that can match the empty string).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "automata/lexer/expr.hpp"

namespace quarvel::import::json_schema {

std::uint64_t expr_min_length(const automata::lexer::Expr& expr);
std::optional<std::uint64_t> expr_max_length(const automata::lexer::Expr& expr);
std::optional<std::vector<std::uint64_t>> expr_match_ends(const automata::lexer::Expr& expr, std::string_view bytes,
                                                          std::uint64_t start);

}  // namespace quarvel::import::json_schema
