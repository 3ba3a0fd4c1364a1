// Fuzz target of the Lark front-end: any byte string either parses or fails
// with a ConstraintError. An accepted grammar must keep the promises of the
// resolution pass (no reference left in a terminal body, every parser
// reference naming a rule) and store every text as UTF-8 below U+0100; it is
// then printed and factored, so deep copies and comparisons run over every
// accepted shape. Any other exception or a broken promise is a finding.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "grammar/factoring.hpp"
#include "grammar/internal/expr_children.hpp"
#include "grammar/qvel_printer.hpp"
#include "import/lark/lark_parser.hpp"
#include "platform/errors.hpp"

#include "grammar_text_checks.hpp"

namespace {

using namespace quarvel::grammar;

using quarvel::fuzz::is_stored_text;
using quarvel::fuzz::require;

void check_body(const GrammarExpr& expr, bool terminal, const std::set<std::string>& names) {
  if (const auto* ref = expr.as<GrammarExpr::Ref>()) {
    require(!terminal && names.count(ref->name) == 1);
  } else if (const auto* literal = expr.as<GrammarExpr::Literal>()) {
    require(is_stored_text(literal->bytes) && !literal->bytes.empty());
  } else if (const auto* regex = expr.as<GrammarExpr::Regex>()) {
    require(is_stored_text(regex->text));
  } else if (const auto* char_class = expr.as<GrammarExpr::CharClass>()) {
    require(is_stored_text(char_class->text) && !char_class->negated && char_class->utf8);
  }
  for_each_child_expr(expr, [&](const GrammarExpr& child) { check_body(child, terminal, names); });
}

void parse_and_check(std::string_view text) {
  NamedGrammar grammar;
  try {
    grammar = quarvel::import::lark::parse_lark_grammar(text);
  } catch (const quarvel::ConstraintError& error) {
    require(error.kind() == quarvel::ConstraintErrorKind::GrammarParse);
    return;
  }
  std::set<std::string> names;
  for (const auto& rule : grammar.rules) names.insert(rule.name);
  require(!grammar.rules.empty() && names.count(grammar.start) == 1);
  require(!grammar.ignore || names.count(*grammar.ignore) == 1);
  for (const auto& rule : grammar.rules) {
    require(!rule.internal);
    check_body(rule.body, rule.terminal, names);
  }
  (void)print_named_grammar_qvel(grammar);
  (void)print_named_grammar_qvel(factor_named_grammar(std::move(grammar)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parse_and_check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
