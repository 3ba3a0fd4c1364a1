// Fuzz target of the GrammarDef JSON reader: any byte string either reads
// into a GrammarDef or fails with a ConstraintError. An accepted grammar's
// lexer expressions are also hashed, compared, printed and copied, so that
// the trees the reader builds are walked in every shape it accepts. Any
// other exception (an internal stop) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "automata/lexer/expr.hpp"
#include "grammar/grammar_def_json.hpp"
#include "platform/errors.hpp"

namespace {

void read_and_walk(std::string_view text) {
  using namespace quarvel::grammar;
  GrammarDef def;
  try {
    def = grammar_def_from_json(text);
  } catch (const quarvel::ConstraintError&) {
    return;
  }
  (void)nonterminal_count(def.rules);
  for (const Terminal& t : def.terminals) {
    if (const auto* e = std::get_if<Terminal::Expr>(&t.kind)) {
      const quarvel::automata::lexer::Expr copy = e->expr;
      (void)quarvel::automata::lexer::hash_lexer_expr(copy);
      (void)quarvel::automata::lexer::lexer_expr_eq(copy, e->expr);
      (void)quarvel::automata::lexer::expr_display(copy);
      (void)quarvel::automata::lexer::expr_is_nullable(copy);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_and_walk(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
