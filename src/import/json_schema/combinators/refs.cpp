/*
 * Turns the text of a `$ref` into its target schema or into a grammar rule. A lookup first checks
 * the text with `parse_local_ref` and then searches `ref_table`; a form it does not support or a
 * missing target throws a GrammarParse error. `lower_ref` builds one rule per distinct text and
 * answers later uses with that rule's name.
 */
#include "import/json_schema/combinators/dispatch.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

const Schema* find_ref_target(const SchemaLowerer& lowerer, const std::string& key) {
  auto it = lowerer.ref_table.find(key);
  return it == lowerer.ref_table.end() ? nullptr : it->second;
}

[[noreturn]] void unresolved(const std::string& text) {
  throw ConstraintError::grammar_parse("unsupported or unresolved local $ref " + text);
}

}  // namespace

std::string parse_local_ref(const std::string& text) {
  bool local = text == "#" || (text.size() >= 2 && text.front() == '#') ||
               (text.find("://") != std::string::npos && text.ends_with("#"));
  if (!local) throw ConstraintError::grammar_parse("only local JSON pointer $ref values are supported, got " + text);
  return text;
}

const Schema& resolve_local_ref(const SchemaLowerer& lowerer, const std::string& text) {
  const Schema* target = find_ref_target(lowerer, parse_local_ref(text));
  if (!target) unresolved(text);
  return *target;
}

GrammarExpr lower_ref(SchemaLowerer& lowerer, const std::string& text) {
  std::string key = parse_local_ref(text);
  if (auto memo = lowerer.ref_rule_names.find(key); memo != lowerer.ref_rule_names.end()) {
    return grammar::ref_expr(memo->second);
  }
  const Schema* target = find_ref_target(lowerer, key);
  if (!target) unresolved(text);
  std::string name = fresh_name(lowerer, "schema_ref");
  // Drawn before the target is lowered: a reference met again inside it
  // ends at this rule.
  lowerer.ref_rule_names.emplace(key, name);
  GrammarExpr body = lower_schema(lowerer, *target);
  add_rule(lowerer, name, std::move(body));
  return grammar::ref_expr(name);
}

}  // namespace quarvel::import::json_schema
