/*
 * Turns one loaded schema into a grammar expression, recursing through the combinator, array and
 * object lowerings that are handed the same lowerer. The entry switches on the schema's kind; a
 * node then goes to the first keyword group it carries, and what is left is lowered by type, with
 * one alternative per type. Constraint specs double as type hints: a node without declared types
 * gets its family from the specs present. Types without constraints become references to shared
 * generic rules, so specialised expressions are built only where a constraint needs them.
 */
#include "import/json_schema/combinators/dispatch.hpp"

#include "import/json_schema/array.hpp"
#include "import/json_schema/combinators/all_of.hpp"
#include "import/json_schema/combinators/any_of.hpp"
#include "import/json_schema/combinators/one_of.hpp"
#include "import/json_schema/enum_const.hpp"
#include "import/json_schema/number.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/object/lower_object.hpp"
#include "import/json_schema/options.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

// Also true for an absent spec, so a false answer guarantees that the optional holds a value and
// the caller may dereference it.
bool unconstrained_string(const std::optional<StringSpec>& spec) {
  return !spec || (spec->min_length == 0 && !spec->max_length && !spec->pattern && !spec->format);
}
// `items` is dereferenced unchecked, so a present array spec must carry an item schema, with kind
// Any standing for no restriction.
bool unconstrained_array(const std::optional<ArraySpec>& spec) {
  return !spec || (spec->prefix_items.empty() && spec->items->kind == SchemaKind::Any && spec->min_items == 0 &&
                   !spec->max_items);
}
// A keyword added to the object spec must be tested here too, otherwise an object carrying only
// that keyword is lowered as the generic `json_object` and the constraint is lost.
bool unconstrained_object(const std::optional<ObjectSpec>& spec) {
  return !spec || (spec->properties.empty() && spec->required.empty() && spec->pattern_properties.empty() &&
                   spec->additional_properties.kind == AdditionalPropertiesKind::Allowed && !spec->property_names &&
                   spec->dependent_required.empty() && spec->min_properties == 0 && !spec->max_properties);
}

}  // namespace

// The typed lowering of the node for one type.
GrammarExpr lower_typed_value(SchemaLowerer& lowerer, const SchemaNode& node, JsonType type) {
  switch (type) {
    case JsonType::Null: return ref_expr("JSON_NULL");
    case JsonType::Boolean: return ref_expr("JSON_BOOL");
    case JsonType::String:
      if (!unconstrained_string(node.string_spec)) return lower_constrained_string(lowerer, *node.string_spec);
      return ref_expr("JSON_STRING");
    case JsonType::Number:
    case JsonType::Integer: {
      NumberSpec spec = node.number_spec.value_or(NumberSpec{});
      // The requested type decides this flag and overwrites what the spec held, so one number spec
      // serves both types: with types [number, integer] it is lowered twice, the second time for
      // integers only.
      spec.integer_only = type == JsonType::Integer;
      return lower_number(spec, lowerer.options.pellucidor_compat);
    }
    case JsonType::Array:
      if (!unconstrained_array(node.array_spec)) return lower_array(lowerer, *node.array_spec);
      return ref_expr("json_array");
    case JsonType::Object:
      if (!unconstrained_object(node.object_spec)) return lower_object(lowerer, *node.object_spec, nullptr, nullptr);
      return ref_expr("json_object");
  }
  internal_stop("unknown JSON type");
}

namespace {

// The order of these tests matters: the combinator lowerings receive the whole node, so keywords
// standing beside a combinator are theirs to handle, and the code below them sees nodes without a
// combinator.
GrammarExpr lower_node(SchemaLowerer& lowerer, const Schema& schema, const SchemaNode& node) {
  if (!node.all_of.empty()) return lower_all_of(lowerer, schema, node);
  if (!node.any_of.empty()) return lower_any_of(lowerer, schema, node);
  if (!node.one_of.empty()) return lower_one_of(lowerer, schema, node);
  // Reached only when no combinator list is present; a `not` beside anyOf is left to that
  // lowering.
  if (node.not_schema) fail_schema(schema.location, "not is only supported for mutually exclusive object-property anyOf branches");
  if (node.const_value) return lower_const(lowerer, node);
  if (node.enum_values) return lower_enum(lowerer, node);
  if (!node.types) {
    // One implied family is a constraint, not a type: {minLength: 3} says nothing about the number
    // 7, so the other kinds must stay admitted. Zero or several families fall through to the check
    // below.
    std::vector<JsonType> implied = implied_type_families(node);
    if (implied.size() == 1) return lower_single_family_untyped(lowerer, implied.front(), node);
  }
  std::vector<JsonType> types = check_single_primitive_family(schema.location, node);
  if (types.empty()) return ref_expr("json_value");
  std::vector<GrammarExpr> alternatives;
  for (JsonType type : types) alternatives.push_back(lower_typed_value(lowerer, node, type));
  return json_schema::choice_expr(std::move(alternatives));
}

}  // namespace

GrammarExpr lower_schema(SchemaLowerer& lowerer, const Schema& schema) {
  switch (schema.kind) {
    case SchemaKind::Any: return ref_expr("json_value");
    // A choice without alternatives matches no text, which is what a schema that accepts nothing
    // needs.
    case SchemaKind::Never: return grammar::choice_expr({});
    case SchemaKind::Ref: return lower_ref(lowerer, schema.ref);
    case SchemaKind::Node: return lower_node(lowerer, schema, *schema.node);
  }
  internal_stop("unknown schema kind");
}

// Specs are reported in the fixed order object, array, string, number. A number spec implies
// Number and not Integer, so an untyped node is not narrowed to integers.
std::vector<JsonType> implied_type_families(const SchemaNode& node) {
  std::vector<JsonType> families;
  if (node.object_spec) families.push_back(JsonType::Object);
  if (node.array_spec) families.push_back(JsonType::Array);
  if (node.string_spec) families.push_back(JsonType::String);
  if (node.number_spec) families.push_back(JsonType::Number);
  return families;
}

// Declared types win and are returned unchecked, even beside several specs. Without them,
// {minLength: 1, minimum: 0} implies two families and fails, while a node with no spec gives an
// empty list.
std::vector<JsonType> check_single_primitive_family(const std::string& location, const SchemaNode& node) {
  if (node.types) return *node.types;
  std::vector<JsonType> implied = implied_type_families(node);
  if (implied.size() >= 2) {
    fail_schema(location, "untyped schemas with constraints for multiple primitive families are unsupported");
  }
  return implied;
}

// Constrains one family and leaves the others open: for {minLength: 3} the result is the
// constrained string or any object, array, number, boolean or null.
GrammarExpr lower_single_family_untyped(SchemaLowerer& lowerer, JsonType family, const SchemaNode& node) {
  GrammarExpr typed = lower_typed_value(lowerer, node, family);
  if (lowerer.options.pellucidor_compat) {
    bool format_only_string = family == JsonType::String && node.string_spec && node.string_spec->format &&
                              !node.string_spec->pattern && !node.string_spec->max_length &&
                              node.string_spec->min_length == 0;
    // In compat mode untyped number constraints, and strings with `format` as their sole
    // constraint, do act as a type: {minimum: 0} then admits numbers only. A `pattern` or length
    // bound beside the format restores the open form.
    if (family == JsonType::Number || format_only_string) return typed;
  }
  struct Generic {
    JsonType type;
    const char* rule;
  };
  // Integer has no entry because JSON_NUMBER covers it. The family passed in must therefore not be
  // Integer, or the generic number rule would be added beside the typed one and undo its
  // constraint.
  static constexpr Generic GENERIC[] = {{JsonType::Object, "json_object"}, {JsonType::Array, "json_array"},
                                        {JsonType::String, "JSON_STRING"}, {JsonType::Number, "JSON_NUMBER"},
                                        {JsonType::Boolean, "JSON_BOOL"},  {JsonType::Null, "JSON_NULL"}};
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(std::move(typed));
  for (const auto& generic : GENERIC) {
    if (generic.type != family) alternatives.push_back(ref_expr(generic.rule));
  }
  return json_schema::choice_expr(std::move(alternatives));
}

}  // namespace quarvel::import::json_schema
