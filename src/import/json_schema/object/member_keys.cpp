/*
 * Builds the key text of a member together with the first byte of its value, and removes a named
 * reference from a value expression. The two serve the same folding: what is taken off the value
 * is put back as part of the key.
 */
#include "import/json_schema/object/member_keys.hpp"

#include "import/json_schema/json_value.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/regex/escape.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {

GrammarExpr lower_member_key(const SchemaLowerer& lowerer, std::string_view prefix, std::string_view name, char c) {
  if (platform::split_literal_terminals_enabled()) {
    return json_schema::seq_expr({lower_literal_key(lowerer, prefix, name), literal_expr(std::string(1, c))});
  }
  std::string body = platform::regex::escape_meta(json_string_text(name)) + ": " +
                     platform::regex::escape_meta(std::string_view(&c, 1));
  if (prefix.empty()) return grammar::regex_expr(std::move(body));
  if (prefix == ", ") return grammar::regex_expr(", " + body);
  // Recurses once at most: the empty prefix returns above, and the unusual prefix stays outside
  // the regular expression.
  return json_schema::seq_expr({literal_expr(std::string(prefix)), lower_member_key(lowerer, "", name, c)});
}

RefRemoval remove_ref_alternative(GrammarExpr expr, std::string_view name) {
  if (expr.as<GrammarExpr::Ref>()) {
    return {is_ref_to(expr, name) ? RefRemoval::Outcome::AllRemoved : RefRemoval::Outcome::NotPresent, {}};
  }
  auto* choice = expr.as<GrammarExpr::Choice>();
  if (!choice) return {};
  std::vector<GrammarExpr> kept;
  for (auto& alternative : choice->alternatives) {
    if (!is_ref_to(alternative, name)) kept.push_back(std::move(alternative));
  }
  // Moving alternatives out leaves the vector's size unchanged, so the difference is the number
  // dropped. Three alternatives with one match give 1 and a `Rest` of two.
  const std::size_t removed = choice->alternatives.size() - kept.size();
  if (removed == 0) return {};
  if (kept.empty()) return {RefRemoval::Outcome::AllRemoved, {}};
  return {RefRemoval::Outcome::Rest, json_schema::choice_expr(std::move(kept))};
}

}  // namespace quarvel::import::json_schema
