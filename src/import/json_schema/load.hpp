// The schema model of the JSON Schema import and its loader.
//
// The loader turns one raw JSON schema value, found at a known location, into
// a `Schema`: a plain tree of owned values, built once per import and never
// changed afterwards (lowerings that need a variant build deep copies). Every
// keyword the importer understands is validated in form here; whether a
// schema can be lowered is the lowering's question, not the loader's.
//
// One name per concept, the name of the model's own definition. The lowering
// side describes the same fields under other names; grep finds either:
//   enum_values = `enum`, const_value = `const`, not_schema = `not`,
//   any_of/one_of/all_of = `anyOf`/`oneOf`/`allOf`,
//   dependent_required = `dependentRequired`, pattern_properties =
//   `patternProperties`, additional_properties = `additionalProperties`,
//   property_names = `propertyNames`, min_properties/max_properties =
//   `minProperties`/`maxProperties`, prefix_items = `prefixItems`,
//   min_items/max_items = `minItems`/`maxItems`, min_length/max_length =
//   `minLength`/`maxLength`, required_set = "the required set",
//   integer_only = "the integer flag".
//
// Locations. "#" is the root; a step appends "/" and a token: a keyword as it
// is, an object key through `escape_pointer_token`, an array position in
// decimal. Built from the root, every location is a JSON Pointer fragment, so
// a definition's key equals, byte for byte, the `$ref` text that names it.
// Tags in angle brackets ("<implicit-array-items>", "<ref-siblings>",
// "<mixed-ref-oneof>") never come from a document.
//
// Errors. A malformed keyword throws a GrammarParse `ConstraintError` whose
// message is the location of the schema being loaded, ": " and the message
// (`schema_error`); a failing subschema reports its own location. The first
// error ends the whole load. Loading recurses once per nesting level of the
// document, which the JSON reader caps (`MAX_JSON_NESTING`).
//
// Concurrency. `anyOf`, `oneOf` and `allOf` lists of
// `PARALLEL_SCHEMA_LIST_MIN` or more members are loaded in parallel in the
// task arena of the caller (the compile pool during a compile); the result
// keeps array order and does not depend on the number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "import/json_schema/json_value.hpp"

namespace quarvel::import::json_schema {

// ---------------------------------------------------------------------------
// The model.

// The words of the `type` keyword, in this order.
enum class JsonType : std::uint8_t { Null = 0, Boolean = 1, Object = 2, Array = 3, String = 4, Number = 5, Integer = 6 };

std::string_view json_type_name(JsonType type);

// An owned value held through a pointer whose copies are deep: the model has
// no sharing inside a tree.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  explicit Boxed(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  explicit operator bool() const { return ptr_ != nullptr; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_.get(); }
  T* get() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

struct SchemaNode;

// The four kinds of a schema, in this order.
enum class SchemaKind : std::uint8_t {
  Any = 0,    // the value true; the default items schema of an array
  Never = 1,  // the value false
  Ref = 2,    // a `$ref`, its text exactly as written; resolved only when lowered
  Node = 3,   // a schema object: `node`
};

struct Schema {
  std::string location;
  SchemaKind kind = SchemaKind::Any;
  std::string ref;          // kind Ref: the reference text
  Boxed<SchemaNode> node;   // kind Node: always set

  bool is_ref() const { return kind == SchemaKind::Ref; }
  bool is_node() const { return kind == SchemaKind::Node; }
};

Schema any_schema(std::string location);
Schema never_schema(std::string location);
Schema ref_schema(std::string location, std::string ref);

// `additionalProperties`: absent or true, false, or a schema.
enum class AdditionalPropertiesKind : std::uint8_t { Allowed = 0, Forbidden = 1, Schema = 2 };

struct AdditionalProperties {
  AdditionalPropertiesKind kind = AdditionalPropertiesKind::Allowed;
  Boxed<Schema> schema;  // kind Schema only
};

struct ObjectSpec {
  std::vector<std::pair<std::string, Schema>> properties;          // document key order
  std::vector<std::string> required;                               // as written, duplicates kept
  std::set<std::string> required_set;                              // byte order, each once
  std::vector<std::pair<std::string, Schema>> pattern_properties;  // pattern text as written
  AdditionalProperties additional_properties;
  std::optional<Boxed<Schema>> property_names;
  std::map<std::string, std::set<std::string>> dependent_required;
  std::uint64_t min_properties = 0;
  std::optional<std::uint64_t> max_properties;
};

struct ArraySpec {
  std::vector<Schema> prefix_items;  // `prefixItems` or the array form of `items`
  Boxed<Schema> items;               // always set: every item after the tuple part
  std::uint64_t min_items = 0;
  std::optional<std::uint64_t> max_items;
};

struct StringSpec {
  std::uint64_t min_length = 0;
  std::optional<std::uint64_t> max_length;
  std::optional<std::string> pattern;
  std::optional<std::string> format;
};

struct NumberSpec {
  std::optional<double> minimum;
  std::optional<double> maximum;
  // The decimal text of each bound as the schema wrote it, on which integers
  // are bounded exactly (absent: the double's shortest text). A bound no
  // double holds exactly keeps its nearest double above, and
  // `inexact_bound` holds the refusal that every non-integer lowering gives.
  std::optional<std::string> minimum_text;
  std::optional<std::string> maximum_text;
  std::optional<std::string> inexact_bound;
  bool exclusive_minimum = false;
  bool exclusive_maximum = false;
  std::optional<double> multiple_of;  // greater than 0
  std::optional<std::string> format;
  bool integer_only = false;  // set only on copies lowered for "integer"
};

// The keywords of one schema object; absent or empty when missing.
struct SchemaNode {
  std::optional<std::vector<JsonType>> types;  // first appearance, no duplicates
  std::optional<std::vector<JsonValue>> enum_values;
  std::optional<JsonValue> const_value;
  std::vector<Schema> any_of;
  std::vector<Schema> one_of;
  std::vector<Schema> all_of;
  std::optional<Boxed<Schema>> not_schema;
  std::optional<ObjectSpec> object_spec;
  std::optional<ArraySpec> array_spec;
  std::optional<StringSpec> string_spec;
  std::optional<NumberSpec> number_spec;
};

// RFC 6901 token escaping: "~" to "~0", then "/" to "~1".
std::string escape_pointer_token(std::string_view token);

// Construction helpers shared with the lowering.
Schema schema_with_node(const std::string& location, SchemaNode node);
Schema schema_with_node_at(std::string location, SchemaNode node);
// No tuple part, `items` Any at "<implicit-array-items>", no bounds.
ArraySpec implicit_array_items();

inline constexpr char IMPLICIT_ARRAY_ITEMS_LOCATION[] = "<implicit-array-items>";
inline constexpr char REF_SIBLINGS_TAG[] = "<ref-siblings>";
inline constexpr char MIXED_REF_ONEOF_TAG[] = "<mixed-ref-oneof>";

// Shared routines of the loader and the lowering.
// The location, ": " and the message (the lowering side's
// `format_context_message` is the same text).
std::string schema_error(std::string_view location, std::string_view message);
// Throws the GrammarParse error of `schema_error`.
[[noreturn]] void fail_schema(std::string_view location, std::string_view message);
// No types, const, enum, not, specs; empty combinator lists.
// A number that no double holds exactly, read where the keyword `key` needs
// its value: "minimum 9007199254740993 is not exactly representable as a
// 64-bit float". `refuse_inexact_number` fails with it for the first such
// number anywhere inside the value (a `const` object, an `enum` list).
std::string inexact_number_message(std::string_view key, std::string_view text);
void refuse_inexact_number(const JsonValue& value, std::string_view key, std::string_view location);

bool node_is_unconstrained(const SchemaNode& node);

// ---------------------------------------------------------------------------
// The loader.

inline constexpr std::size_t PARALLEL_SCHEMA_LIST_MIN = 16;

Schema load_schema(const JsonValue& value, std::string location);
SchemaNode load_schema_keywords(const JsonValue& object, const std::string& location);
// `anyOf`, `oneOf` or `allOf`; empty when absent.
std::vector<Schema> load_schema_list(const JsonValue& object, std::string_view key, const std::string& location);
// The element job of a list: `load_schema` at location/keyword/index.
Schema schema_array_element_loader(const std::string& location, std::string_view keyword, std::uint64_t index,
                                   const JsonValue& element);
std::optional<Schema> load_subschema(const JsonValue& object, std::string_view key, const std::string& location);
// Throws "unsupported JSON Schema type \"name\"" at the location.
JsonType parse_json_type_name(std::string_view name, const std::string& location);
std::optional<Schema> load_type_only_schema(const JsonValue& object, const std::string& location);
std::optional<std::string> single_ref_all_of_target(const SchemaNode& node);
bool mixed_oneof_is_supported(const std::vector<Schema>& one_of);
void wrap_mixed_oneof_refs(std::vector<Schema>& one_of);

// The six unsupported keywords among the object's keys, in key order.
std::vector<std::string> check_unimplemented_keys(const JsonValue& object);

// Object keywords, including those borrowed from a misplaced `items` object.
ObjectSpec load_object_keywords(const JsonValue& object, const std::string& location);
void load_property_dependencies(const std::string& name, const JsonValue& value, const std::string& entry_location,
                                ObjectSpec& spec);
// Properties listed in `required` first, in that order; the rest keep theirs.
void order_keys_by_listed_position(std::vector<std::pair<std::string, Schema>>& properties,
                                   const std::vector<std::string>& required);

// Array, string and number keywords and their small readers.
std::optional<std::uint64_t> read_count_keyword(const JsonValue& object, std::string_view key,
                                                const std::string& location);
std::optional<double> read_number_keyword(const JsonValue& object, std::string_view key, const std::string& location);
std::optional<std::string> read_string_keyword(const JsonValue& object, std::string_view key,
                                               const std::string& location);
bool has_string_keywords(const JsonValue& object, const std::optional<std::vector<JsonType>>& types);
bool has_number_keywords(const JsonValue& object, const std::optional<std::vector<JsonType>>& types);
ArraySpec load_array_keywords(const JsonValue& object, const std::string& location);
StringSpec load_string_keywords(const JsonValue& object, const std::string& location);
NumberSpec load_number_keywords(const JsonValue& object, const std::string& location);

// ---------------------------------------------------------------------------
// Definitions, fragment ids and the loaded document.

using KeyedSchemas = std::vector<std::pair<std::string, Schema>>;

// Members of every `$defs`/`definitions` object reached through objects
// (never through arrays), keyed by their location; nested ones follow their
// parent.
void collect_definitions(const JsonValue& value, const std::string& location, KeyedSchemas& definitions);
// Schema objects whose `$id` (else `id`) starts with "#" (or, at the root,
// ends with "#"), keyed by that text.
void collect_fragment_ids(const JsonValue& value, const std::string& location, KeyedSchemas& targets);

struct SchemaFeatures;

// The loaded schemas of one import.
struct LoadedDocument {
  Schema root;               // at "#"
  KeyedSchemas definitions;  // keys such as #/$defs/address
  KeyedSchemas targets;      // fragment ids (#address), then `$ref` targets by their whole text
};

// The load step of the import: definitions and fragment ids when the
// features found them, each "#/..." `$ref` text no collector served (looked
// up as a JSON Pointer, skipped when nothing is there), then the root.
LoadedDocument load_document(const JsonValue& document, const SchemaFeatures& features);

}  // namespace quarvel::import::json_schema
