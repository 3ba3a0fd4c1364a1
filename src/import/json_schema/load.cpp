/*
 * Turns a raw JSON Schema value into an owned `Schema` tree and stops with a located error at
 * malformed keywords. `load_schema` is the recursive entry: it settles booleans, tries two fast
 * paths, refuses unimplemented keywords, then separates `$ref` objects from plain keyword objects.
 * `load_schema_keywords` fills one `SchemaNode` and comes back to `load_schema` through the list
 * and subschema loaders, each call extending the location by the step taken. Mixed `oneOf` lists
 * are checked, and sometimes rewritten, as soon as they are loaded. The small constructors at the
 * top are the shared way to build schemas of each kind.
 */
#include "import/json_schema/load.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace quarvel::import::json_schema {

// ---------------------------------------------------------------------------
// The model.

std::string_view json_type_name(JsonType type) {
  switch (type) {
    case JsonType::Null: return "null";
    case JsonType::Boolean: return "boolean";
    case JsonType::Object: return "object";
    case JsonType::Array: return "array";
    case JsonType::String: return "string";
    case JsonType::Number: return "number";
    case JsonType::Integer: return "integer";
  }
  // Reached when the value is none of the enumerators, for instance after a cast from an integer
  // out of range.
  internal_stop("json_type_name of an unknown type");
}

// The base of the other constructors: they start from this value and then change `kind`, so `ref`
// stays empty and `node` unset unless the new kind fills it.
Schema any_schema(std::string location) {
  Schema schema;
  schema.location = std::move(location);
  schema.kind = SchemaKind::Any;
  return schema;
}

Schema never_schema(std::string location) {
  Schema schema = any_schema(std::move(location));
  schema.kind = SchemaKind::Never;
  return schema;
}

Schema ref_schema(std::string location, std::string ref) {
  Schema schema = any_schema(std::move(location));
  schema.kind = SchemaKind::Ref;
  schema.ref = std::move(ref);
  return schema;
}

// Works in a single pass, so the "~" that an escape itself adds is not escaped again: "a/b~c"
// becomes "a~1b~0c". Replacing "/" first and "~" in a second pass would turn "/" into "~01".
std::string escape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// For callers that still need their location afterwards; the node is moved in either way.
Schema schema_with_node(const std::string& location, SchemaNode node) {
  return schema_with_node_at(location, std::move(node));
}

Schema schema_with_node_at(std::string location, SchemaNode node) {
  Schema schema = any_schema(std::move(location));
  schema.kind = SchemaKind::Node;
  schema.node = Boxed<SchemaNode>(std::move(node));
  return schema;
}

// Sets `items` explicitly because `ArraySpec` promises that it is never unset, even when the
// schema names no `items`.
ArraySpec implicit_array_items() {
  ArraySpec spec;
  spec.items = Boxed<Schema>(any_schema(IMPLICIT_ARRAY_ITEMS_LOCATION));
  return spec;
}

std::string schema_error(std::string_view location, std::string_view message) {
  std::string text;
  text.reserve(location.size() + 2 + message.size());
  text += location;
  text += ": ";
  text += message;
  return text;
}

void fail_schema(std::string_view location, std::string_view message) {
  throw ConstraintError::grammar_parse(schema_error(location, message));
}

std::string inexact_number_message(std::string_view key, std::string_view text) {
  return std::string(key) + " " + std::string(text) + " is not exactly representable as a 64-bit float";
}

// Searches the whole value, but the error carries the location of the schema that holds the
// keyword, not the position of the number inside it.
void refuse_inexact_number(const JsonValue& value, std::string_view key, std::string_view location) {
  if (auto text = first_inexact_number_text(value)) fail_schema(location, inexact_number_message(key, *text));
}

// Presence counts, not content: an empty `enum` list or a spec holding only defaults still makes
// the node constrained. An empty `allOf` does not, since it leaves the same empty vector as an
// absent one.
bool node_is_unconstrained(const SchemaNode& node) {
  return !node.types && !node.const_value && !node.enum_values && !node.not_schema && !node.object_spec &&
         !node.array_spec && !node.string_spec && !node.number_spec && node.any_of.empty() && node.one_of.empty() &&
         node.all_of.empty();
}

// ---------------------------------------------------------------------------
// The loader.

namespace {

// Appends the keyword unescaped, which is right for keywords and the bracketed tags. A key taken
// from the document has to pass through `escape_pointer_token` first, or a "/" in it would read as
// another step.
std::string child_location(const std::string& location, std::string_view keyword) {
  std::string out;
  out.reserve(location.size() + 1 + keyword.size());
  out += location;
  out += '/';
  out += keyword;
  return out;
}

// An absent `type` gives false although it admits every type, so callers learn whether the type
// was named, not whether it is allowed.
bool has_type(const std::optional<std::vector<JsonType>>& types, JsonType type) {
  if (!types) return false;
  for (JsonType t : *types) {
    if (t == type) return true;
  }
  return false;
}

bool has_any_key(const JsonValue& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (object.contains(key)) return true;
  }
  return false;
}

std::optional<JsonType> json_type_of_name(std::string_view name) {
  // Relies on the enumerators being contiguous from 0 with `Integer` last. A type added after it
  // would not be found, and a gap would run into the stop in `json_type_name`.
  for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(JsonType::Integer); ++i) {
    auto type = static_cast<JsonType>(i);
    if (json_type_name(type) == name) return type;
  }
  return std::nullopt;
}

// The node that the general path builds for a schema whose only keyword is
// `type` with this one name.
SchemaNode type_only_node(JsonType type) {
  SchemaNode node;
  node.types = std::vector<JsonType>{type};
  // The specs must equal what the keyword loaders return when their keywords are absent. Otherwise
  // {"type": "string"} would load differently from the same schema with an annotation beside it,
  // which takes the general path.
  switch (type) {
    case JsonType::Array: node.array_spec = implicit_array_items(); break;
    case JsonType::Object: node.object_spec = ObjectSpec{}; break;
    case JsonType::String: node.string_spec = StringSpec{}; break;
    case JsonType::Number:
    case JsonType::Integer: node.number_spec = NumberSpec{}; break;
    case JsonType::Null:
    case JsonType::Boolean: break;
  }
  return node;
}

// The second fast path: exactly `type` "array" and `items`. Unlike the general
// path, an array-valued `items` is not read as the tuple form here.
std::optional<Schema> load_array_items_only_schema(const JsonValue& object, const std::string& location) {
  // With exactly two keys and both names found below, no third keyword can be present, so nothing
  // is silently dropped.
  if (object.size() != 2) return std::nullopt;
  auto type = object.find("type");
  auto items = object.find("items");
  if (type == object.end() || items == object.end() || !type->is_string() || type->get_ref<const std::string&>() != "array")
    return std::nullopt;
  SchemaNode node;
  node.types = std::vector<JsonType>{JsonType::Array};
  node.array_spec = implicit_array_items();
  // Replaces the implicit Any items, so the location becomes the real one, such as "#/items" for
  // an array schema at the root.
  node.array_spec->items = Boxed<Schema>(load_schema(*items, child_location(location, "items")));
  return schema_with_node(location, std::move(node));
}

std::string quoted_key_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += json_string_text(keys[i]);
  }
  out += "]";
  return out;
}

// Keeps the first appearance of each name: ["string", "null", "string"] gives String, Null. Names
// are checked before the duplicate test, so an unknown name fails wherever it stands in the list.
std::vector<JsonType> load_type_keyword(const JsonValue& value, const std::string& location) {
  if (value.is_string()) return {parse_json_type_name(value.get_ref<const std::string&>(), location)};
  if (!value.is_array()) fail_schema(location, "type must be a string or string array");
  if (value.empty()) fail_schema(location, "type must not be an empty array");
  std::vector<JsonType> types;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) fail_schema(location, "type[" + std::to_string(i) + "] must be a string");
    JsonType type = parse_json_type_name(value[i].get_ref<const std::string&>(), location);
    if (!has_type(types, type)) types.push_back(type);
  }
  return types;
}

bool is_local_ref(const Schema& schema) {
  // The empty test must come first, since `front()` on an empty string is undefined. A bare "#",
  // the root itself, counts as local.
  return schema.is_ref() && !schema.ref.empty() && schema.ref.front() == '#';
}

bool has_no_specs(const SchemaNode& node) {
  return !node.object_spec && !node.array_spec && !node.string_spec && !node.number_spec;
}

bool is_null_only_node(const Schema& schema) {
  if (!schema.is_node()) return false;
  const SchemaNode& node = *schema.node;
  return node.types && *node.types == std::vector<JsonType>{JsonType::Null} && !node.const_value &&
         !node.enum_values && has_no_specs(node) && node.any_of.empty() && node.one_of.empty() &&
         node.all_of.empty();
}

// Looks at the specs rather than at `types`, so {"properties": {}} without a `type` counts as
// structured too.
bool is_structured_node(const Schema& schema) {
  return schema.is_node() && (schema.node->object_spec || schema.node->array_spec);
}

// Accepts a single boolean, string, number or integer type, or a `const` of such a kind. {"type":
// ["string", "number"]} without a `const` fails, as does a bare {"enum": [1]}, because
// `enum_values` is not consulted.
bool is_primitive_node(const Schema& schema) {
  if (!schema.is_node()) return false;
  const SchemaNode& node = *schema.node;
  if (node.object_spec || node.array_spec || !node.any_of.empty() || !node.one_of.empty() || !node.all_of.empty() ||
      node.not_schema)
    return false;
  if (node.types && node.types->size() == 1) {
    JsonType t = node.types->front();
    if (t == JsonType::Boolean || t == JsonType::String || t == JsonType::Number || t == JsonType::Integer)
      return true;
  }
  return node.const_value && (node.const_value->is_boolean() || node.const_value->is_number() ||
                              node.const_value->is_string());
}

bool every_ref_is_local_and_others(const std::vector<Schema>& one_of, bool (*other_ok)(const Schema&)) {
  for (const Schema& member : one_of) {
    if (member.is_ref() ? !is_local_ref(member) : !other_ok(member)) return false;
  }
  return true;
}

// Decides what happens to a `oneOf` of two or more members with at least one `$ref`. Refs alone or
// beside null-only members stay as they are, local or not. Local refs beside structured members
// are wrapped: {"$ref": "#/$defs/a"} with {"type": "object"}. If a primitive such as {"type":
// "string"} is among the others, the list is accepted unwrapped. Anything else fails, for example
// a ref to "other.json" beside {"type": "string"}.
void apply_mixed_oneof_rule(std::vector<Schema>& one_of, const std::string& location) {
  if (one_of.size() < 2) return;
  bool any_ref = false;
  for (const Schema& member : one_of) any_ref = any_ref || member.is_ref();
  if (!any_ref) return;
  bool others_null_only = true;
  for (const Schema& member : one_of) {
    if (!member.is_ref() && !is_null_only_node(member)) others_null_only = false;
  }
  if (others_null_only) return;
  // Must run before the wider `mixed_oneof_is_supported`, which also accepts these lists and would
  // let them through without the wrapping.
  if (every_ref_is_local_and_others(one_of, [](const Schema& s) { return is_structured_node(s) || is_null_only_node(s); })) {
    wrap_mixed_oneof_refs(one_of);
    return;
  }
  if (mixed_oneof_is_supported(one_of)) return;
  fail_schema(location, "oneOf constraints with mixed $ref and inline branches are not supported");
}

std::vector<Schema> load_list_in_parallel(const JsonValue& array, std::string_view key, const std::string& location) {
  // An empty slot marks a job that was skipped or failed. The vector is sized up front and does
  // not grow, so jobs can write their own elements without a lock.
  std::vector<std::optional<Schema>> slots(array.size());
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  // Runs in the caller's task arena, so a compile's import uses the compile
  // pool; every job writes only its own slot.
  platform::parallel_for(std::size_t{0}, array.size(), [&](std::size_t i) {
    // Only a shortcut that saves work after a failure, so relaxed order is enough; the exception
    // itself is guarded by the mutex.
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      slots[i] = schema_array_element_loader(location, key, i, array[i]);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      // The first exception to get the lock is kept and later ones are dropped, so with several
      // bad members the one reported need not have the lowest index.
      if (!error) error = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  });
  // Has to come before the slots are read: after a failure some are empty, and dereferencing them
  // below would be undefined.
  if (error) std::rethrow_exception(error);
  std::vector<Schema> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace

JsonType parse_json_type_name(std::string_view name, const std::string& location) {
  if (auto type = json_type_of_name(name)) return *type;
  // No return is needed after this call because `fail_schema` is declared `[[noreturn]]`.
  fail_schema(location, "unsupported JSON Schema type " + json_string_text(name));
}

std::optional<Schema> load_type_only_schema(const JsonValue& object, const std::string& location) {
  if (object.size() != 1) return std::nullopt;
  auto type = object.find("type");
  if (type == object.end() || !type->is_string()) return std::nullopt;
  auto parsed = json_type_of_name(type->get_ref<const std::string&>());
  // An unknown name is not an error here. The general path meets it again in `load_type_keyword`,
  // which throws the message with the location.
  if (!parsed) return std::nullopt;
  return schema_with_node(location, type_only_node(*parsed));
}

std::vector<std::string> check_unimplemented_keys(const JsonValue& object) {
  static constexpr std::string_view unsupported[] = {"contains",         "minContains",      "maxContains",
                                                     "dependentSchemas", "unevaluatedItems", "unevaluatedProperties"};
  std::vector<std::string> found;
  for (const auto& [key, value] : object.items()) {
    std::size_t n = key.size();
    // A cheap filter by the lengths of the words above: 8, 11, 16 and 21. A word of another length
    // added to the table is never matched unless its length is added here as well.
    if (n != 8 && n != 11 && n != 16 && n != 21) continue;
    for (std::string_view word : unsupported) {
      if (key == word) {
        found.push_back(key);
        break;
      }
    }
  }
  return found;
}

Schema load_schema(const JsonValue& value, std::string location) {
  // Only the literal `true` becomes Any here; an empty object {} goes through the general path and
  // becomes a Node without constraints.
  if (value.is_boolean()) return value.get<bool>() ? any_schema(std::move(location)) : never_schema(std::move(location));
  if (!value.is_object()) fail_schema(location, "schema must be a boolean or object");
  // Both fast paths may run before the check for unimplemented keys, because they accept only
  // objects whose whole key set is `type`, or `type` and `items`.
  if (auto fast = load_type_only_schema(value, location)) return std::move(*fast);
  if (auto fast = load_array_items_only_schema(value, location)) return std::move(*fast);
  if (auto unimplemented = check_unimplemented_keys(value); !unimplemented.empty())
    fail_schema(location, "Unimplemented keys: " + quoted_key_list(unimplemented));
  if (auto ref = value.find("$ref"); ref != value.end()) {
    if (!ref->is_string()) fail_schema(location, "$ref must be a string");
    // `$ref` itself is not read by this call, so the result describes just the keywords beside it.
    // They are validated even if the ref later stands alone.
    SchemaNode siblings = load_schema_keywords(value, location);
    if (node_is_unconstrained(siblings)) return ref_schema(std::move(location), ref->get<std::string>());
    SchemaNode wrapper;
    // The ref and its siblings must both hold, hence `allOf`. For {"$ref": "#/$defs/a", "enum":
    // [1, 2]} at "#", the members are the ref at "#" and a node at "#/<ref-siblings>". Subschemas
    // inside the siblings were loaded with the plain location, so theirs do not contain the tag.
    wrapper.all_of.push_back(ref_schema(location, ref->get<std::string>()));
    wrapper.all_of.push_back(schema_with_node_at(child_location(location, REF_SIBLINGS_TAG), std::move(siblings)));
    return schema_with_node_at(std::move(location), std::move(wrapper));
  }
  SchemaNode node = load_schema_keywords(value, location);
  // Folds {"allOf": [{"$ref": "#/$defs/a"}]} into a plain ref at the outer location, so later
  // steps, such as the `oneOf` rule of a parent, see a ref and not a node.
  if (auto target = single_ref_all_of_target(node)) return ref_schema(std::move(location), std::move(*target));
  return schema_with_node_at(std::move(location), std::move(node));
}

SchemaNode load_schema_keywords(const JsonValue& object, const std::string& location) {
  SchemaNode node;
  // Read first because the spec decisions further down consult `node.types`. The order of the
  // steps also fixes which error is reported when several keywords are malformed.
  if (auto type = object.find("type"); type != object.end()) node.types = load_type_keyword(*type, location);
  if (auto value = object.find("const"); value != object.end()) {
    refuse_inexact_number(*value, "const", location);
    node.const_value = *value;
  }
  if (auto value = object.find("enum"); value != object.end()) {
    if (!value->is_array()) fail_schema(location, "enum must be an array");
    refuse_inexact_number(*value, "enum", location);
    node.enum_values = value->get<std::vector<JsonValue>>();
  }
  node.any_of = load_schema_list(object, "anyOf", location);
  node.one_of = load_schema_list(object, "oneOf", location);
  // Runs on the loaded members, since the rule judges their kinds and specs, and before `allOf` is
  // read, so its error comes ahead of any found there.
  apply_mixed_oneof_rule(node.one_of, location);
  node.all_of = load_schema_list(object, "allOf", location);
  if (auto schema = load_subschema(object, "not", location)) node.not_schema = Boxed<Schema>(std::move(*schema));
  // One of these keywords is enough to create the spec without a `type`; `node.types` then stays
  // absent. The array spec below follows the same pattern.
  if (has_type(node.types, JsonType::Object) ||
      has_any_key(object, {"properties", "required", "patternProperties", "propertyNames", "additionalProperties",
                           "minProperties"}))
    node.object_spec = load_object_keywords(object, location);
  if (has_type(node.types, JsonType::Array) || has_any_key(object, {"items", "prefixItems", "minItems", "maxItems"}))
    node.array_spec = load_array_keywords(object, location);
  if (has_string_keywords(object, node.types)) node.string_spec = load_string_keywords(object, location);
  if (has_number_keywords(object, node.types)) node.number_spec = load_number_keywords(object, location);
  return node;
}

// Shared by the serial and the parallel list loader, so both give a member the same location:
// index 2 of `anyOf` at "#" is "#/anyOf/2".
Schema schema_array_element_loader(const std::string& location, std::string_view keyword, std::uint64_t index,
                                   const JsonValue& element) {
  std::string element_location = child_location(location, keyword);
  element_location += '/';
  element_location += std::to_string(index);
  return load_schema(element, std::move(element_location));
}

std::vector<Schema> load_schema_list(const JsonValue& object, std::string_view key, const std::string& location) {
  auto value = object.find(key);
  if (value == object.end()) return {};
  if (!value->is_array()) fail_schema(location, std::string(key) + " must be an array");
  // An empty list reads as an absent keyword below; for a choice that would
  // admit everything where the keyword admits nothing.
  if (value->empty() && key != "allOf") fail_schema(location, std::string(key) + " must not be an empty array");
  if (value->size() >= PARALLEL_SCHEMA_LIST_MIN) return load_list_in_parallel(*value, key, location);
  std::vector<Schema> out;
  out.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) out.push_back(schema_array_element_loader(location, key, i, (*value)[i]));
  return out;
}

// Absence gives no value, while a present `true` or `false` gives an Any or Never schema, so
// callers can tell "not": true from no `not` at all.
std::optional<Schema> load_subschema(const JsonValue& object, std::string_view key, const std::string& location) {
  auto value = object.find(key);
  if (value == object.end()) return std::nullopt;
  return load_schema(*value, child_location(location, key));
}

std::optional<std::string> single_ref_all_of_target(const SchemaNode& node) {
  if (node.all_of.size() != 1 || !node.all_of.front().is_ref()) return std::nullopt;
  // Everything except `all_of` must be unset, because folding to the ref keeps nothing but its
  // text and would lose any other constraint.
  bool rest_unconstrained = !node.types && !node.const_value && !node.enum_values && !node.not_schema &&
                            has_no_specs(node) && node.any_of.empty() && node.one_of.empty();
  if (!rest_unconstrained) return std::nullopt;
  return node.all_of.front().ref;
}

bool mixed_oneof_is_supported(const std::vector<Schema>& one_of) {
  return every_ref_is_local_and_others(
      one_of, [](const Schema& s) { return is_primitive_node(s) || is_structured_node(s) || is_null_only_node(s); });
}

void wrap_mixed_oneof_refs(std::vector<Schema>& one_of) {
  for (Schema& member : one_of) {
    if (!member.is_ref()) continue;
    // Built before the member is moved into the wrapper, as its location is gone afterwards. The
    // ref at "#/oneOf/0" ends up inside a node at "#/oneOf/0/<mixed-ref-oneof>", and the member no
    // longer answers `is_ref()`.
    std::string location = member.location + "/" + MIXED_REF_ONEOF_TAG;
    SchemaNode wrapper;
    wrapper.all_of.push_back(std::move(member));
    member = schema_with_node_at(std::move(location), std::move(wrapper));
  }
}

}  // namespace quarvel::import::json_schema
