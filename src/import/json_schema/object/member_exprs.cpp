/*
 * Takes member expressions apart and inspects schemas. The splitters copy out of a borrowed
 * expression, so the caller's stays whole; the byte stripper takes its argument by value and moves
 * pieces out of it. A choice is opened one level deep and each alternative is then cut on its own.
 * The reference search is mutually recursive: `schema_contains_ref` hands object keywords to
 * `object_contains_ref`, which calls it back. It answers at the first reference without following
 * it, so a schema that refers to itself cannot make it loop.
 */
#include "import/json_schema/object/member_exprs.hpp"

#include <algorithm>

namespace quarvel::import::json_schema {
namespace {

using grammar::grammar_expr_clone;

// Copies of items [from, end) as one expression.
GrammarExpr rest_of(const std::vector<GrammarExpr>& items, std::size_t from) {
  // One remaining item comes back bare instead of as a sequence of one. `from` must not exceed the
  // size, since the subtraction is unsigned; `split_first` passes 1 only with two or more items.
  if (items.size() - from == 1) return grammar_expr_clone(items[from]);
  std::vector<GrammarExpr> rest;
  for (std::size_t i = from; i < items.size(); ++i) rest.push_back(grammar_expr_clone(items[i]));
  return grammar::seq_expr(std::move(rest));
}

bool any_contains_ref(const std::vector<Schema>& schemas) {
  return std::any_of(schemas.begin(), schemas.end(), schema_contains_ref);
}

bool keyed_contain_ref(const std::vector<std::pair<std::string, Schema>>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return schema_contains_ref(e.second); });
}

bool object_contains_ref(const ObjectSpec& spec) {
  if (keyed_contain_ref(spec.properties) || keyed_contain_ref(spec.pattern_properties)) return true;
  if (spec.property_names && schema_contains_ref(**spec.property_names)) return true;
  return spec.additional_properties.kind == AdditionalPropertiesKind::Schema &&
         schema_contains_ref(*spec.additional_properties.schema);
}

}  // namespace

std::pair<GrammarExpr, GrammarExpr> split_first(const GrammarExpr& expr) {
  const auto* seq = expr.as<GrammarExpr::Seq>();
  if (!seq || seq->items.size() < 2) return {grammar_expr_clone(expr), grammar::epsilon_expr()};
  return {grammar_expr_clone(seq->items.front()), rest_of(seq->items, 1)};
}

std::vector<std::pair<GrammarExpr, GrammarExpr>> member_variant_pairs(const GrammarExpr& expr) {
  std::vector<std::pair<GrammarExpr, GrammarExpr>> pairs;
  if (const auto* choice = expr.as<GrammarExpr::Choice>()) {
    for (const auto& alternative : choice->alternatives) pairs.push_back(split_first(alternative));
  } else {
    pairs.push_back(split_first(expr));
  }
  return pairs;
}

GrammarExpr non_string_value_expr() {
  return json_schema::choice_expr({ref_expr("JSON_NULL"), ref_expr("JSON_BOOL"), ref_expr("JSON_NUMBER"), ref_expr("json_object"),
                      ref_expr("json_array")});
}

std::optional<GrammarExpr> string_value_complement(const GrammarExpr& value) {
  const auto* ref = value.as<GrammarExpr::Ref>();
  if (!ref) return std::nullopt;
  if (ref->name == "JSON_STRING") return non_string_value_expr();
  // The prefix is itself 23 characters long, so names that extend it match too. Unlike plain
  // JSON_STRING, a constrained string leaves other strings over, and those join the non-string
  // values.
  if (ref->name.size() >= 23 && ref->name.starts_with("json_string_constrained")) {
    return json_schema::choice_expr({non_string_value_expr(), grammar::subtract_expr(ref_expr("JSON_STRING"), grammar_expr_clone(value))});
  }
  return std::nullopt;
}

bool schema_contains_ref(const Schema& schema) {
  if (schema.is_ref()) return true;
  if (!schema.is_node()) return false;
  const SchemaNode& node = *schema.node;
  if (node.object_spec && object_contains_ref(*node.object_spec)) return true;
  // `items` is dereferenced without a test, so an array spec must have it set.
  if (node.array_spec && (schema_contains_ref(*node.array_spec->items) || any_contains_ref(node.array_spec->prefix_items))) {
    return true;
  }
  if (any_contains_ref(node.any_of) || any_contains_ref(node.one_of) || any_contains_ref(node.all_of)) return true;
  return node.not_schema && schema_contains_ref(**node.not_schema);
}

std::optional<GrammarExpr> strip_leading_literal_byte(GrammarExpr expr, char b) {
  if (auto* literal = expr.as<GrammarExpr::Literal>()) {
    if (literal->bytes.empty() || literal->bytes.front() != b) return std::nullopt;
    if (literal->bytes.size() == 1) return grammar::epsilon_expr();
    return literal_expr(literal->bytes.substr(1));
  }
  auto* seq = expr.as<GrammarExpr::Seq>();
  if (!seq || seq->items.empty()) return std::nullopt;
  auto* head = seq->items.front().as<GrammarExpr::Literal>();
  if (!head || head->bytes.empty() || head->bytes.front() != b) return std::nullopt;
  // `head` still points at the first item after this move, because moving a vector hands over its
  // buffer without relocating the elements.
  std::vector<GrammarExpr> items = std::move(seq->items);
  if (head->bytes.size() == 1) {
    // With `b` = "[", a head of "[" is dropped whole, while "[1" becomes "1" below.
    items.erase(items.begin());
  } else {
    items.front() = literal_expr(head->bytes.substr(1));
  }
  return json_schema::seq_expr(std::move(items));
}

}  // namespace quarvel::import::json_schema
