// Fuzz target of the EBNF front-end: any byte string either parses or fails
// with a ConstraintError. An accepted grammar starts at its first rule and
// stores every literal and class text as UTF-8 below U+0100; it is then
// printed and factored, so deep copies and comparisons run over every
// accepted shape. Any other exception or a broken promise is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "grammar/factoring.hpp"
#include "grammar/internal/expr_children.hpp"
#include "grammar/qvel_printer.hpp"
#include "import/lark/ebnf_parser.hpp"
#include "platform/errors.hpp"

#include "grammar_text_checks.hpp"

namespace {

using namespace quarvel::grammar;

using quarvel::fuzz::is_stored_text;
using quarvel::fuzz::require;

void check_body(const GrammarExpr& expr) {
  if (const auto* literal = expr.as<GrammarExpr::Literal>()) {
    require(is_stored_text(literal->bytes));
  } else if (const auto* char_class = expr.as<GrammarExpr::CharClass>()) {
    require(is_stored_text(char_class->text) && char_class->utf8);
  }
  for_each_child_expr(expr, [&](const GrammarExpr& child) { check_body(child); });
}

void parse_and_check(std::string_view text) {
  NamedGrammar grammar;
  try {
    grammar = quarvel::import::lark::parse_ebnf_grammar(text);
  } catch (const quarvel::ConstraintError& error) {
    require(error.kind() == quarvel::ConstraintErrorKind::GrammarParse);
    return;
  }
  require(!grammar.rules.empty() && grammar.start == grammar.rules.front().name && !grammar.ignore);
  for (const auto& rule : grammar.rules) check_body(rule.body);
  (void)print_named_grammar_qvel(grammar);
  (void)print_named_grammar_qvel(factor_named_grammar(std::move(grammar)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parse_and_check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
