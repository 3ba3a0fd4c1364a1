/*
 * Compares schemas field by field and answers narrow questions about their form, such as whether
 * one pins a single string or requires a single name. Both schema comparisons run through
 * `same_schema`, which recurses through nodes, specs and lists and carries a `Fields` choice down
 * with it; JSON literals go through `json_values_identical`. No function here resolves a reference
 * or changes a schema. The pointers and string views handed out borrow from the argument, so they
 * must not outlive it.
 */
#include "import/json_schema/combinators/schema_eq.hpp"

#include <algorithm>
#include <array>

#include "import/json_schema/combinators/dispatch.hpp"

namespace quarvel::import::json_schema {
namespace {

// Which record fields a comparison looks at.
enum class Fields : bool { Lowered, All };

// Specs hold schemas and schemas hold specs, so the helpers below call back into this function.
// Each must hand on the `fields` it was given, or a nested difference would be judged by the other
// rule.
bool same_schema(const Schema& a, const Schema& b, Fields fields);

template <class T, class Eq>
bool optional_eq(const std::optional<T>& a, const std::optional<T>& b, Eq eq) {
  // Settles the cases with a missing side, so `eq` runs only on two present values: both absent is
  // equal, one absent is not.
  if (a.has_value() != b.has_value()) return false;
  return !a || eq(*a, *b);
}

bool list_eq(const std::vector<Schema>& a, const std::vector<Schema>& b, Fields fields) {
  // The four-iterator form also answers false for unequal lengths. Position counts: `[A, B]` and
  // `[B, A]` differ, even in an `anyOf`, where order does not change which values are accepted.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [fields](const Schema& x, const Schema& y) { return same_schema(x, y, fields); });
}

bool keyed_eq(const std::vector<std::pair<std::string, Schema>>& a,
              const std::vector<std::pair<std::string, Schema>>& b, Fields fields) {
  // Keys are matched by position, not looked up, so the same properties listed in another order
  // are unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [fields](const auto& x, const auto& y) {
    return x.first == y.first && same_schema(x.second, y.second, fields);
  });
}

bool boxed_eq(const Boxed<Schema>& a, const Boxed<Schema>& b, Fields fields) {
  // An empty box equals only another empty box. This has to be settled before either side is
  // dereferenced.
  if (static_cast<bool>(a) != static_cast<bool>(b)) return false;
  return !a || same_schema(*a, *b, fields);
}

bool additional_eq(const AdditionalProperties& a, const AdditionalProperties& b, Fields fields) {
  // The boxes are compared only when both kinds are `Schema`; under another kind, whatever they
  // hold makes no difference.
  return a.kind == b.kind && (a.kind != AdditionalPropertiesKind::Schema || boxed_eq(a.schema, b.schema, fields));
}

bool object_eq(const ObjectSpec& a, const ObjectSpec& b, Fields fields) {
  if (!additional_eq(a.additional_properties, b.additional_properties, fields) || a.required_set != b.required_set ||
      a.dependent_required != b.dependent_required || a.min_properties != b.min_properties ||
      a.max_properties != b.max_properties || !keyed_eq(a.pattern_properties, b.pattern_properties, fields) ||
      !keyed_eq(a.properties, b.properties, fields)) {
    return false;
  }
  // What follows is overlooked under `Lowered`: a `required` that differs while `required_set`
  // agrees, and `property_names`. Two specs that differ only there are equal to `schema_eq` but
  // not to `schema_kinds_equal`.
  if (fields == Fields::Lowered) return true;
  return a.required == b.required &&
         optional_eq(a.property_names, b.property_names,
                     [fields](const Boxed<Schema>& x, const Boxed<Schema>& y) { return boxed_eq(x, y, fields); });
}

bool array_eq(const ArraySpec& a, const ArraySpec& b, Fields fields) {
  return a.min_items == b.min_items && a.max_items == b.max_items && boxed_eq(a.items, b.items, fields) &&
         list_eq(a.prefix_items, b.prefix_items, fields);
}

bool string_eq(const StringSpec& a, const StringSpec& b) {
  return a.min_length == b.min_length && a.max_length == b.max_length && a.pattern == b.pattern && a.format == b.format;
}

bool number_eq(const NumberSpec& a, const NumberSpec& b, Fields fields) {
  // The lower and upper bounds are matched both as values and as texts, so equal values with
  // different texts still make the specs unequal. `format` counts only under `All`.
  return a.integer_only == b.integer_only && a.minimum == b.minimum && a.maximum == b.maximum &&
         a.minimum_text == b.minimum_text && a.maximum_text == b.maximum_text &&
         a.exclusive_minimum == b.exclusive_minimum && a.exclusive_maximum == b.exclusive_maximum &&
         a.multiple_of == b.multiple_of && (fields == Fields::Lowered || a.format == b.format);
}

// Order and repeats count: the enums `["a", "b"]` and `["b", "a"]` are unequal here.
bool values_eq(const std::vector<JsonValue>& a, const std::vector<JsonValue>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), json_values_identical);
}

bool node_eq(const SchemaNode& a, const SchemaNode& b, Fields fields) {
  // `optional_eq` passes its callback just the two values, so these lambdas carry `fields` into
  // the nested specs.
  auto objects = [fields](const ObjectSpec& x, const ObjectSpec& y) { return object_eq(x, y, fields); };
  auto arrays = [fields](const ArraySpec& x, const ArraySpec& y) { return array_eq(x, y, fields); };
  auto numbers = [fields](const NumberSpec& x, const NumberSpec& y) { return number_eq(x, y, fields); };
  return a.types == b.types && optional_eq(a.const_value, b.const_value, json_values_identical) &&
         optional_eq(a.enum_values, b.enum_values, values_eq) && optional_eq(a.object_spec, b.object_spec, objects) &&
         optional_eq(a.array_spec, b.array_spec, arrays) && optional_eq(a.string_spec, b.string_spec, string_eq) &&
         optional_eq(a.number_spec, b.number_spec, numbers) && list_eq(a.any_of, b.any_of, fields) &&
         list_eq(a.one_of, b.one_of, fields) && list_eq(a.all_of, b.all_of, fields) &&
         optional_eq(a.not_schema, b.not_schema,
                     [fields](const Boxed<Schema>& x, const Boxed<Schema>& y) { return boxed_eq(x, y, fields); });
}

bool same_schema(const Schema& a, const Schema& b, Fields fields) {
  // `location` takes no part in the comparison, so equal schemas from different places in a
  // document match.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case SchemaKind::Any:
    case SchemaKind::Never: return true;
    // Only the reference texts are compared. Not entering the target keeps the walk finite on
    // recursive definitions; it also means that a `$ref` and a copy of its target are unequal.
    case SchemaKind::Ref: return a.ref == b.ref;
    case SchemaKind::Node: return node_eq(*a.node, *b.node, fields);
  }
  return false;
}

bool integers_identical(const JsonValue& a, const JsonValue& b) {
  // Integers may be stored signed or unsigned, so the signs are compared before any conversion.
  // Without that step, -1 read as `uint64_t` would be 18446744073709551615 and would match that
  // number. Once both are known to be non-negative, the unsigned reading holds either one without
  // loss.
  bool a_negative = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
  bool b_negative = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
  if (a_negative != b_negative) return false;
  if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

bool objects_identical(const JsonValue& a, const JsonValue& b) {
  // With equal sizes and unique keys, finding every key of `a` in `b` proves the key sets are the
  // same, so no second pass over `b` is needed. Member order does not matter here, unlike in
  // `keyed_eq`.
  if (a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto found = b.find(it.key());
    if (found == b.end() || !json_values_identical(*it, *found)) return false;
  }
  return true;
}

const SchemaNode* node_of(const Schema& schema) { return schema.is_node() ? schema.node.get() : nullptr; }

bool no_value_keywords(const SchemaNode& node) { return !node.const_value && !node.enum_values; }

// `object_spec_of` without array, string or number constraints beside it.
// The `not` is the caller's question.
const ObjectSpec* object_only_spec(const Schema& schema) {
  const ObjectSpec* spec = object_spec_of(schema);
  // The null test must come first: a non-null spec is what shows that `schema` is a node, so that
  // `schema.node` may be read.
  if (!spec || schema.node->array_spec || schema.node->string_spec || schema.node->number_spec) return nullptr;
  return spec;
}

// The one required name of an object schema that requires it and says
// nothing else about the object.
std::optional<std::string> lone_required_name(const ObjectSpec& spec) {
  // The test is on form, not meaning: a spec that requires "a" gives "a", but with
  // `min_properties` 1 beside it gives nothing, although requiring "a" already implies that
  // minimum. `properties` is not examined here.
  if (spec.required_set.size() != 1 || !spec.pattern_properties.empty() ||
      spec.additional_properties.kind != AdditionalPropertiesKind::Allowed || spec.property_names ||
      !spec.dependent_required.empty() || spec.min_properties != 0 || spec.max_properties) {
    return std::nullopt;
  }
  return *spec.required_set.begin();
}

std::optional<std::string> string_of(const JsonValue& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::string> constant_or_lone_enum(const SchemaNode& node) {
  // An `enum` of the one value "a" counts as the constant "a". An empty or longer `enum` gives
  // nothing, and so does a literal that is not a string.
  if (node.const_value) return string_of(*node.const_value);
  if (node.enum_values && node.enum_values->size() == 1) return string_of(node.enum_values->front());
  return std::nullopt;
}

// No object, array or number spec, no combinators, no `not`, types absent or
// all string.
bool string_only_literal_node(const SchemaNode& node) {
  // `string_spec` is not tested, so a caller that cares about length, pattern or format has to
  // look at it itself, as `single_string_constant` does.
  return !node.object_spec && !node.array_spec && !node.number_spec && !has_combinators(node) && !node.not_schema &&
         types_absent_or_all(node, JsonType::String);
}

// The size is written out: a name added here needs a larger number, and a name removed without
// lowering it leaves an empty entry at the end.
constexpr std::array<std::string_view, 11> BASE_TERMINALS = {
    "JSON_NULL",           "JSON_BOOL",           "JSON_NUMBER",
    "JSON_STRING",         "JSON_INTEGER",        "JSON_KEY_STRING",
    "JSON_STRING_CHAR",    "JSON_KEY_SEPARATOR",  "JSON_ITEM_SEPARATOR",
    "JSON_ADDITIONAL_KEY_COLON_SHARED", "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED"};

}  // namespace

// Equality that leaves out `required`, `property_names` and the number `format`, at every depth.
// `required_set` is still compared.
bool schema_eq(const Schema& a, const Schema& b) { return same_schema(a, b, Fields::Lowered); }
// As deep a comparison as `schema_eq`, with those three fields included; it does not stop at the
// schemas' kinds.
bool schema_kinds_equal(const Schema& a, const Schema& b) { return same_schema(a, b, Fields::All); }

bool object_spec_eq(const ObjectSpec* a, const ObjectSpec* b) {
  // Two null specs are equal, and a null spec never equals a present one, not even a default one.
  if (!a || !b) return !a && !b;
  return object_eq(*a, *b, Fields::Lowered);
}

bool string_spec_eq(const StringSpec* a, const StringSpec* b) {
  if (!a || !b) return !a && !b;
  return string_eq(*a, *b);
}

// Here only the left side may be null, and null answers false.
bool array_spec_eq(const ArraySpec* a, const ArraySpec& b) { return a && array_eq(*a, b, Fields::Lowered); }
bool number_spec_eq(const NumberSpec* a, const NumberSpec& b) { return a && number_eq(*a, b, Fields::Lowered); }

// Compares objects by their property names, in order, and leaves the property schemas out. Two
// branches with properties `kind` and `v` have the same shape even if `kind` is "a" in one and "b"
// in the other, provided the remaining limits agree. Pattern properties or `property_names` on
// either side rule a match out.
bool object_spec_same_shape(const ObjectSpec& a, const ObjectSpec& b) {
  return additional_eq(a.additional_properties, b.additional_properties, Fields::Lowered) &&
         a.required_set == b.required_set && a.dependent_required == b.dependent_required &&
         a.min_properties == b.min_properties && a.max_properties == b.max_properties &&
         a.pattern_properties.empty() && b.pattern_properties.empty() && !a.property_names && !b.property_names &&
         std::equal(a.properties.begin(), a.properties.end(), b.properties.begin(), b.properties.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first; });
}

bool json_values_identical(const JsonValue& a, const JsonValue& b) {
  // Numbers are handled before the `type()` test because signed and unsigned storage are different
  // types, and 5 must match 5 in either. An integer never matches a float: 1 and 1.0 are different
  // literals here, though the library's own `==` would call them equal. Nested values come back
  // through this function so that the same rule holds inside arrays and objects.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a.is_number_float() ? a.get<double>() == b.get<double>() : integers_identical(a, b);
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) return objects_identical(a, b);
  if (a.is_array()) return std::equal(a.begin(), a.end(), b.begin(), b.end(), json_values_identical);
  return a == b;
}

// The prefixes keep the two sources apart: a reference `#/a` gives "ref:#/a", a schema located at
// `#/a` gives "loc:#/a". Schemas other than references share a key whenever their locations are
// equal, whatever they contain. A reference that is not local throws from `parse_local_ref`.
std::string schema_identity_key(const Schema& schema) {
  if (schema.is_ref()) return "ref:" + parse_local_ref(schema.ref);
  return "loc:" + schema.location;
}

bool object_spec_is_default(const ObjectSpec& spec) {
  return spec.properties.empty() && spec.required.empty() && spec.required_set.empty() &&
         spec.pattern_properties.empty() && spec.additional_properties.kind == AdditionalPropertiesKind::Allowed &&
         !spec.property_names && spec.dependent_required.empty() && spec.min_properties == 0 && !spec.max_properties;
}

bool array_spec_is_default(const ArraySpec& spec) {
  // `items` must be present and of kind `Any`. A missing box is not default, nor is a node that
  // happens to accept everything.
  return spec.prefix_items.empty() && spec.items && spec.items->kind == SchemaKind::Any && spec.min_items == 0 &&
         !spec.max_items;
}

bool string_spec_is_default(const StringSpec& spec) {
  return spec.min_length == 0 && !spec.max_length && !spec.pattern && !spec.format;
}

bool number_spec_is_default(const NumberSpec& spec) {
  // `integer_only` alone makes the spec non-default, since it narrows number to integer.
  return !spec.minimum && !spec.maximum && !spec.exclusive_minimum && !spec.exclusive_maximum && !spec.multiple_of &&
         !spec.format && !spec.integer_only;
}

bool types_all(const SchemaNode& node, JsonType type) {
  // Absent types answer false, while a present but empty list answers true, because `all_of` holds
  // over nothing. `[string, string]` counts as all string.
  return node.types && std::all_of(node.types->begin(), node.types->end(), [type](JsonType t) { return t == type; });
}

bool types_include(const SchemaNode& node, JsonType type) {
  return node.types && std::find(node.types->begin(), node.types->end(), type) != node.types->end();
}

bool types_absent_or_all(const SchemaNode& node, JsonType type) { return !node.types || types_all(node, type); }

bool has_combinators(const SchemaNode& node) {
  return !node.any_of.empty() || !node.one_of.empty() || !node.all_of.empty();
}

// Looks only at types, literals and specs; combinators and `not` are left to the caller, as
// `holds_only_all_of` shows.
bool value_keywords_empty(const SchemaNode& node) {
  return !node.types && no_value_keywords(node) && !node.object_spec && !node.array_spec && !node.string_spec &&
         !node.number_spec;
}

// True when the `allOf` is the whole content of the node, so nothing is lost if its members are
// taken in place of the node.
bool holds_only_all_of(const SchemaNode& node) {
  return !node.all_of.empty() && node.any_of.empty() && node.one_of.empty() && !node.not_schema &&
         value_keywords_empty(node);
}

bool holds_only_all_of(const Schema& schema) { return schema.is_node() && holds_only_all_of(*schema.node); }

bool accepts_every_value(const Schema& schema) {
  if (schema.kind == SchemaKind::Any) return true;
  const SchemaNode* node = node_of(schema);
  if (!node || !no_value_keywords(*node) || has_combinators(*node)) return false;
  // All four specs must be present and default. A node that lacks one is answered false, so false
  // means "not shown", not "rejects some value".
  if (!node->object_spec || !object_spec_is_default(*node->object_spec) || !node->array_spec ||
      !array_spec_is_default(*node->array_spec) || !node->string_spec ||
      !string_spec_is_default(*node->string_spec) || !node->number_spec ||
      !number_spec_is_default(*node->number_spec)) {
    return false;
  }
  if (!node->types) return true;
  constexpr JsonType every[] = {JsonType::Null,  JsonType::Boolean, JsonType::Object,
                                JsonType::Array, JsonType::String,  JsonType::Number};
  // A type list must name all six types to be as wide as no list. `Integer` cannot stand in for
  // `Number`, because it leaves out fractions.
  return std::all_of(std::begin(every), std::end(every), [node](JsonType t) { return types_include(*node, t); });
}

// The type must be stated: a node without `types` is not bare even if its object spec is default.
// An absent object spec and a default one count the same.
bool is_bare_object_type(const Schema& schema) {
  const SchemaNode* node = node_of(schema);
  return node && types_all(*node, JsonType::Object) && no_value_keywords(*node) && !has_combinators(*node) &&
         (!node->object_spec || object_spec_is_default(*node->object_spec)) && !node->array_spec &&
         !node->string_spec && !node->number_spec;
}

// A bare string type adds nothing to another string constraint, which is why
// `pinned_string_constant` may skip such members.
bool is_bare_string_type(const Schema& schema) {
  const SchemaNode* node = node_of(schema);
  return node && types_all(*node, JsonType::String) && no_value_keywords(*node) && !has_combinators(*node) &&
         !node->not_schema && !node->object_spec && !node->array_spec &&
         (!node->string_spec || string_spec_is_default(*node->string_spec)) && !node->number_spec;
}

bool is_pure_any_of(const SchemaNode& node) {
  return !node.any_of.empty() && node.one_of.empty() && node.all_of.empty() && !node.types && !node.const_value &&
         !node.enum_values && !node.not_schema && !node.object_spec && !node.array_spec && !node.string_spec &&
         !node.number_spec;
}

bool is_pure_any_of(const Schema& schema) {
  const SchemaNode* node = node_of(schema);
  return node && is_pure_any_of(*node);
}

const ObjectSpec* object_spec_of(const Schema& schema) {
  const SchemaNode* node = node_of(schema);
  // Absent types are accepted, so a non-null result does not prove that the schema admits objects
  // only. Array, string and number specs may stand beside the returned one; `object_only_spec`
  // rules them out.
  if (!node || !no_value_keywords(*node) || has_combinators(*node) || !types_absent_or_all(*node, JsonType::Object) ||
      !node->object_spec) {
    return nullptr;
  }
  return &*node->object_spec;
}

const StringSpec* pure_string_spec(const SchemaNode& node) {
  // The type must be stated as string here, since without it the schema would also accept other
  // kinds of values. The returned spec may be a default one.
  if (!no_value_keywords(node) || node.object_spec || node.array_spec || node.number_spec || has_combinators(node) ||
      node.not_schema || !types_all(node, JsonType::String) || !node.string_spec) {
    return nullptr;
  }
  return &*node.string_spec;
}

const StringSpec* pure_string_spec(const Schema& schema) {
  const SchemaNode* node = node_of(schema);
  return node ? pure_string_spec(*node) : nullptr;
}

// The views point into the node's own JSON strings and dangle once the node is changed or
// destroyed. `enum: ["a", "b"]` gives two views, `["a", 1]` gives no result at all, and an empty
// `enum` gives an empty list, which differs from no result.
std::optional<std::vector<std::string_view>> string_literal_values(const SchemaNode& node) {
  if (!string_only_literal_node(node)) return std::nullopt;
  std::vector<std::string_view> values;
  if (node.const_value) {
    if (!node.const_value->is_string()) return std::nullopt;
    values.push_back(node.const_value->get_ref<const std::string&>());
    return values;
  }
  if (!node.enum_values) return std::nullopt;
  for (const JsonValue& value : *node.enum_values) {
    if (!value.is_string()) return std::nullopt;
    values.push_back(value.get_ref<const std::string&>());
  }
  return values;
}

std::optional<std::vector<std::string_view>> string_literal_values(const Schema& schema) {
  const SchemaNode* node = node_of(schema);
  return node ? string_literal_values(*node) : std::nullopt;
}

std::optional<std::string> single_string_constant(const Schema& schema) {
  const SchemaNode* node = node_of(schema);
  // Any `string_spec` ends the search, even a default one. `pinned_string_constant` asks the
  // opposite for a node without `allOf`: there the spec must be present and default.
  if (!node || !string_only_literal_node(*node) || node->string_spec) return std::nullopt;
  return constant_or_lone_enum(*node);
}

// Finds the one string a schema is tied to, also through nested `allOf` lists. Members that are a
// bare string type and "a" give "a"; members "a" and "b" give nothing; bare string types alone
// give nothing.
std::optional<std::string> pinned_string_constant(const Schema& schema) {
  const SchemaNode* node = node_of(schema);
  if (!node) return std::nullopt;
  if (!node->all_of.empty()) {
    std::optional<std::string> pinned;
    for (const Schema& member : node->all_of) {
      std::optional<std::string> own = pinned_string_constant(member);
      if (!own) {
        // A member that pins nothing may be skipped only if it is a bare string type. Any other,
        // such as one with a pattern or a reference, could reject the pinned string, so the search
        // gives up.
        if (!is_bare_string_type(member)) return std::nullopt;
        continue;
      }
      if (pinned && *pinned != *own) return std::nullopt;
      pinned = std::move(own);
    }
    return pinned;
  }
  if (node->object_spec || node->array_spec || node->number_spec || node->not_schema || !node->any_of.empty() ||
      !node->one_of.empty() || !types_absent_or_all(*node, JsonType::String) || !node->string_spec ||
      !string_spec_is_default(*node->string_spec)) {
    return std::nullopt;
  }
  return constant_or_lone_enum(*node);
}

std::optional<std::string> single_required_name(const Schema& schema) {
  const ObjectSpec* spec = object_only_spec(schema);
  // `lone_required_name` does not look at `properties`, so they are ruled out here: a schema that
  // requires "a" and also describes "a" gives nothing.
  if (!spec || !spec->properties.empty()) return std::nullopt;
  return lone_required_name(*spec);
}

std::optional<std::string> excluded_required_name(const Schema& schema) {
  const ObjectSpec* spec = object_only_spec(schema);
  if (!spec || schema.node->not_schema) return std::nullopt;
  return lone_required_name(*spec);
}

// Finds references that apply to the same value as the schema: the schema itself, its combinator
// members and its `not`. A `$ref` inside a property or an array item is not reported. Targets are
// not entered, so recursive definitions cannot make it loop.
bool mentions_ref(const Schema& schema) {
  const Schema* current = &schema;
  // The `not` chain is followed in a loop; the lists recurse.
  while (true) {
    if (current->is_ref()) return true;
    const SchemaNode* node = node_of(*current);
    if (!node) return false;
    for (const auto* list : {&node->all_of, &node->any_of, &node->one_of}) {
      if (std::any_of(list->begin(), list->end(), [](const Schema& member) { return mentions_ref(member); })) {
        return true;
      }
    }
    if (!node->not_schema) return false;
    current = node->not_schema->get();
  }
}

// Walks the expression and answers true if every rule it names is in `BASE_TERMINALS`. A reference
// to any other rule is false without a look at that rule's body. An empty sequence or choice is
// true.
bool uses_only_base_terminals(const grammar::GrammarExpr& expr) {
  using E = grammar::GrammarExpr;
  if (const auto* ref = expr.as<E::Ref>()) {
    return std::find(BASE_TERMINALS.begin(), BASE_TERMINALS.end(), ref->name) != BASE_TERMINALS.end();
  }
  if (const auto* group = expr.as<E::Group>()) return uses_only_base_terminals(*group->inner);
  if (const auto* repeat = expr.as<E::Repeat>()) return uses_only_base_terminals(*repeat->inner);
  if (const auto* seq = expr.as<E::Seq>()) return std::all_of(seq->items.begin(), seq->items.end(), uses_only_base_terminals);
  if (const auto* choice = expr.as<E::Choice>()) {
    return std::all_of(choice->alternatives.begin(), choice->alternatives.end(), uses_only_base_terminals);
  }
  if (const auto* subtract = expr.as<E::Subtract>()) {
    return uses_only_base_terminals(*subtract->left) && uses_only_base_terminals(*subtract->right);
  }
  if (const auto* intersect = expr.as<E::Intersect>()) {
    return uses_only_base_terminals(*intersect->left) && uses_only_base_terminals(*intersect->right);
  }
  // Kinds not handled above name no rule this walk can see and pass, except these two, which are
  // refused without a look inside. A new expression kind that holds other expressions needs its
  // own case above, or it would pass unexamined.
  return expr.kind() != grammar::GrammarExprKind::SeparatedSequence && expr.kind() != grammar::GrammarExprKind::ExprNFA;
}

}  // namespace quarvel::import::json_schema
