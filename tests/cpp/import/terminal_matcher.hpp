// A terminal body compiled as the lexer compiles it, matched against whole
// texts: the oracle side of the import tests that check regex texts.
#pragma once

#include <cstdint>
#include <string>

#include "automata/lexer/compile.hpp"
#include "automata/lexer/dfa.hpp"
#include "grammar/grammar_expr.hpp"
#include "grammar/terminal_rules.hpp"

namespace quarvel::import::testing {

struct TerminalMatcher {
  automata::lexer::DFA dfa;
  explicit TerminalMatcher(const grammar::GrammarExpr& body)
      : dfa(automata::lexer::compile_expr_dfa(grammar::validate_terminal_rules(body, {}))) {}
  explicit TerminalMatcher(const std::string& regex) : TerminalMatcher(grammar::regex_expr(regex)) {}
  bool accepts(const std::string& text) const {
    std::uint32_t state = 0;
    for (char c : text) {
      state = dfa.states[state].target_on(static_cast<std::uint8_t>(c));
      if (state >= dfa.states.size()) return false;
    }
    return dfa.states[state].finalizers.any();
  }
};

}  // namespace quarvel::import::testing
