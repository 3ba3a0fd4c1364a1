/*
 * Undoes the scanners' storage form for literals by decoding each stored text and rewriting the
 * expression trees in place.
 */
#include "import/lark/source_bytes.hpp"

#include <vector>

#include "grammar/internal/expr_children.hpp"
#include "grammar/internal/utf8_text.hpp"

namespace quarvel::import::lark {

// Must run only once over a text: stored C3 83 C2 A9 becomes C3 A9, and a second pass would shrink
// that to the single byte E9.
std::string source_bytes_of_stored_text(std::string_view stored) {
  std::string bytes;
  bytes.reserve(stored.size());
  for (std::size_t pos = 0; pos < stored.size();) {
    std::uint32_t cp = 0;
    std::size_t length = 1;
    if (grammar::decode_utf8_sequence(stored, pos, cp, length) && cp >= 0x80 && cp <= 0xFF) {
      bytes.push_back(static_cast<char>(cp));
    } else {
      bytes.append(stored.substr(pos, length));
    }
    pos += length;
  }
  return bytes;
}

grammar::NamedGrammar literals_as_source_bytes(grammar::NamedGrammar grammar) {
  // Explicit stack: expression depth is bounded by the parsers, but this walk
  // costs no stack either way.
  std::vector<grammar::GrammarExpr*> pending;
  // The pointers stay valid because the walk rewrites literal bytes but adds, moves or removes no
  // rule or node.
  for (grammar::NamedRule& rule : grammar.rules) pending.push_back(&rule.body);
  while (!pending.empty()) {
    grammar::GrammarExpr* expr = pending.back();
    pending.pop_back();
    if (auto* literal = expr->as<grammar::GrammarExpr::Literal>()) {
      literal->bytes = source_bytes_of_stored_text(literal->bytes);
      continue;
    }
    grammar::for_each_child_expr(*expr, [&](grammar::GrammarExpr& child) { pending.push_back(&child); });
  }
  return grammar;
}

}  // namespace quarvel::import::lark
