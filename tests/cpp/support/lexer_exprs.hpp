// Short spellings of lexer expressions for tests: a literal, a choice of
// single characters, one-or-more.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automata/lexer/expr.hpp"

namespace quarvel::test_support {

inline automata::lexer::Expr lit(const char* s) { return automata::lexer::Expr::u8_seq(s); }

inline automata::lexer::Expr chars(const char* s) {
  std::vector<automata::lexer::Expr> alts;
  for (const char* p = s; *p; ++p) alts.push_back(automata::lexer::Expr::u8_seq(std::string(1, *p)));
  return automata::lexer::Expr::choice(std::move(alts));
}

inline automata::lexer::Expr plus(automata::lexer::Expr e) {
  return automata::lexer::Expr::repeat(std::move(e), 1, std::nullopt);
}

}  // namespace quarvel::test_support
