// Whole-token acceptance of a terminal body as the lexer compiles it, with
// references inlined from a table of bodies: the oracle side of the string
// and pattern lowering tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "automata/lexer/compile.hpp"
#include "automata/lexer/dfa.hpp"
#include "grammar/terminal_rules.hpp"
#include "platform/regex/parser.hpp"

namespace quarvel::import::json_schema::testing {

class WholeTokenMatcher {
 public:
  explicit WholeTokenMatcher(const grammar::GrammarExpr& body, const grammar::TerminalBodies& bodies = {})
      : dfa_(automata::lexer::compile_expr_dfa(grammar::validate_terminal_rules(body, bodies))) {}

  bool accepts(std::string_view bytes) const {
    std::uint32_t state = 0;
    for (char c : bytes) {
      state = dfa_.states[state].target_on(static_cast<std::uint8_t>(c));
      if (state >= dfa_.states.size()) return false;
    }
    return dfa_.states[state].finalizers.any();
  }

 private:
  automata::lexer::DFA dfa_;
};

// The parse tree of a pattern known to be valid.
inline platform::regex::Node parsed(const std::string& pattern) { return *platform::regex::parse_regex(pattern).tree; }

}  // namespace quarvel::import::json_schema::testing
