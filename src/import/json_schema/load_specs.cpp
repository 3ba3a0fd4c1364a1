// The object, array, string and number keywords of one schema object.
#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "import/json_schema/load.hpp"
#include "import/numeric_range/numeric_range.hpp"

namespace quarvel::import::json_schema {
namespace {

std::string keyword_location(const std::string& location, std::string_view keyword) {
  std::string out = location;
  out += '/';
  out += keyword;
  return out;
}

std::string key_location(const std::string& base, std::string_view key) {
  std::string out = base;
  out += '/';
  out += escape_pointer_token(key);
  return out;
}

// An absent `type` yields false, so a schema without one is classified by its keywords alone.
bool types_hold(const std::optional<std::vector<JsonType>>& types, JsonType type) {
  return types && std::find(types->begin(), types->end(), type) != types->end();
}

// The value of `items` when the schema writes its object keywords there: no
// `properties` of its own, `items.properties` present, and a `required`
// list naming at least one string.
const JsonValue* borrowed_object(const JsonValue& object) {
  auto items = object.find("items");
  if (items == object.end() || !items->is_object() || object.contains("properties") ||
      !items->contains("properties"))
    return nullptr;
  auto required = object.find("required");
  if (required == object.end() || !required->is_array()) return nullptr;
  // any_of is false on an empty list, so "required": [] does not trigger borrowing. The list
  // tested is the outer schema's own, not one inside `items`.
  bool names_a_string = std::any_of(required->begin(), required->end(), [](const JsonValue& v) { return v.is_string(); });
  return names_a_string ? &*items : nullptr;
}

// A keyword of the schema object, else of the borrowed object; `base` is the
// location under which its entries sit.
struct KeywordSource {
  const JsonValue* value = nullptr;
  bool borrowed = false;
  std::string base;
};

// The choice is made for each keyword separately, and the schema's own keyword wins. For a schema
// at "#", a borrowed `properties` gets the base "#/items/properties", so locations still point at
// where the text stands. When neither object has the keyword, `value` is null, and callers must
// test it before using the source.
KeywordSource find_keyword(const JsonValue& object, const JsonValue* borrowed, std::string_view key,
                           const std::string& location) {
  if (auto it = object.find(key); it != object.end()) return {&*it, false, keyword_location(location, key)};
  if (borrowed) {
    if (auto it = borrowed->find(key); it != borrowed->end())
      return {&*it, true, keyword_location(keyword_location(location, "items"), key)};
  }
  return {};
}

void load_properties(const KeywordSource& source, const std::string& location, ObjectSpec& spec) {
  if (!source.value->is_object()) fail_schema(location, "properties must be an object");
  for (const auto& [name, value] : source.value->items()) {
    std::string property_location = key_location(source.base, name);
    // Borrowed properties only name keys; their schemas are not read.
    Schema schema = source.borrowed ? any_schema(std::move(property_location))
                                    : load_schema(value, std::move(property_location));
    spec.properties.emplace_back(name, std::move(schema));
  }
}

// The vector keeps the written order and any duplicates, which order_keys_by_listed_position
// relies on for positions; the set holds each name once. An explicit null is an error here, unlike
// an absent keyword.
void load_required(const JsonValue& value, const std::string& location, ObjectSpec& spec) {
  if (!value.is_array()) fail_schema(location, "required must be an array");
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) fail_schema(location, "required[" + std::to_string(i) + "] must be a string");
    spec.required.push_back(value[i].get<std::string>());
    spec.required_set.insert(spec.required.back());
  }
}

// Only the array form is accepted. A boolean or object entry gets its own message, so that a valid
// but unsupported schema dependency is told apart from a malformed entry such as a number.
void load_dependencies(const JsonValue& value, const std::string& location, ObjectSpec& spec) {
  if (!value.is_object()) fail_schema(location, "dependencies must be an object");
  std::string base = keyword_location(location, "dependencies");
  for (const auto& [name, entry] : value.items()) {
    std::string entry_location = key_location(base, name);
    if (entry.is_array()) load_property_dependencies(name, entry, entry_location, spec);
    else if (entry.is_boolean() || entry.is_object()) fail_schema(entry_location, "schema dependencies are not supported");
    else fail_schema(entry_location, "dependencies entries must be arrays or schemas");
  }
}

// Entries land in the same map that `dependencies` fills. If both keywords list names for one
// property, the result is the union of the two lists.
void load_dependent_required(const JsonValue& value, const std::string& location, ObjectSpec& spec) {
  if (!value.is_object()) fail_schema(location, "dependentRequired must be an object");
  std::string base = keyword_location(location, "dependentRequired");
  for (const auto& [name, entry] : value.items()) load_property_dependencies(name, entry, key_location(base, name), spec);
}

// Unlike borrowed properties, borrowed patterns have their schemas loaded in full, at locations
// under `items`.
void load_pattern_properties(const KeywordSource& source, const std::string& location, ObjectSpec& spec) {
  if (!source.value->is_object()) fail_schema(location, "patternProperties must be an object");
  for (const auto& [pattern, value] : source.value->items())
    spec.pattern_properties.emplace_back(pattern, load_schema(value, key_location(source.base, pattern)));
}

// Booleans are turned into a kind here and never reach load_schema. Any other value is loaded as a
// schema at `source.base`, which already ends in the keyword itself. The caller skips this
// function when the keyword is absent, leaving the default of the spec in place.
AdditionalProperties load_additional_properties(const KeywordSource& source) {
  AdditionalProperties out;
  if (source.value->is_boolean()) {
    out.kind = source.value->get<bool>() ? AdditionalPropertiesKind::Allowed : AdditionalPropertiesKind::Forbidden;
  } else {
    out.kind = AdditionalPropertiesKind::Schema;
    out.schema = Boxed<Schema>(load_schema(*source.value, source.base));
  }
  return out;
}

// The array form fills only the positional list and leaves `spec.items` as the caller set it. The
// single-schema form does the reverse and replaces `spec.items`.
void load_items_keyword(const JsonValue& value, const std::string& location, ArraySpec& spec) {
  std::string base = keyword_location(location, "items");
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) spec.prefix_items.push_back(load_schema(value[i], base + "/" + std::to_string(i)));
  } else {
    spec.items = Boxed<Schema>(load_schema(value, std::move(base)));
  }
}

// An integer beyond 2^53 may not survive the conversion to a double; the
// value must be the number written, not the double next to it.
double exact_number_value(const JsonValue& value, std::string_view key, const std::string& location) {
  const double converted = json_number_as_double(value);
  // Only integers need the check. For example 9007199254740993, which is 2^53 + 1, converts to
  // 9007199254740992, so its text no longer matches and the schema is refused.
  if (!value.is_number_float()) {
    const std::string text = value.dump();
    if (!number_text_is_exact(converted, text)) fail_schema(location, inexact_number_message(key, text));
  }
  return converted;
}

// A bound's nearest double and the decimal text of the number written: a
// number that no double holds (kept as its text by the reader) is a bound
// too, exact for integers; the other lowerings refuse it.
struct BoundValue {
  double value;
  std::string text;
};

std::optional<BoundValue> bound_value(const JsonValue& value) {
  // The kept-text case has to be tried before is_number, because such a value may not present
  // itself as a number. The double is computed before the text is moved into the result.
  if (auto text = inexact_number_text(value)) {
    const double nearest = std::strtod(text->c_str(), nullptr);
    return BoundValue{nearest, std::move(*text)};
  }
  // An empty result means the value is not a number at all. The callers raise the error, since
  // they know which keyword and wording to use.
  if (!value.is_number()) return std::nullopt;
  return BoundValue{json_number_as_double(value), value.dump()};
}

// `source` names the keyword the bound was last taken from.
void load_inclusive_bound(const JsonValue& object, std::string_view key, const std::string& location,
                          std::optional<double>& bound, std::optional<std::string>& text, std::string_view& source) {
  // An absent keyword leaves all three outputs untouched. Otherwise they are set together, so a
  // bound always has its text, and load_exclusive_bound can compare against it.
  auto it = object.find(key);
  if (it == object.end()) return;
  std::optional<BoundValue> value = bound_value(*it);
  if (!value) fail_schema(location, std::string(key) + " must be a number");
  bound = value->value;
  text = std::move(value->text);
  source = key;
}

// An exclusive bound given as a number replaces the inclusive one only when
// it is at least as tight (compared exactly, on the texts); a looser
// exclusive bound would admit values that the inclusive one forbids.
void load_exclusive_bound(const JsonValue& object, std::string_view key, const std::string& location,
                          std::optional<double>& bound, std::optional<std::string>& text, std::string_view& source,
                          bool& exclusive, bool lower) {
  auto it = object.find(key);
  if (it == object.end()) return;
  // The boolean form only changes how the bound already loaded is read: "minimum": 5 with
  // "exclusiveMinimum": true excludes 5 itself. The bound, its text and its source stay as they
  // are.
  if (it->is_boolean()) {
    exclusive = it->get<bool>();
    return;
  }
  std::optional<BoundValue> value = bound_value(*it);
  if (!value) fail_schema(location, std::string(key) + " must be a bool or number");
  // With minimum 5, an exclusiveMinimum of 5 gives order 0 and takes over, while 3 gives a
  // negative order and loses. For upper bounds the test is mirrored: against maximum 10, an
  // exclusiveMaximum of 12 gives a positive order and loses. Without an earlier bound there is
  // nothing to compare, and the exclusive one is taken.
  int order = 0;
  if (text) order = numeric_range::compare(numeric_range::decimal_value(value->text), numeric_range::decimal_value(*text));
  const bool tighter = !bound || (lower ? order >= 0 : order <= 0);
  if (tighter) {
    bound = value->value;
    text = std::move(value->text);
    source = key;
  }
  // When the exclusive bound loses, the flag must be false, or the surviving inclusive bound would
  // wrongly shut out its own value.
  exclusive = tighter;
}

void note_inexact_bound(NumberSpec& spec, const std::optional<double>& bound, const std::optional<std::string>& text,
                        std::string_view key, const std::string& location) {
  // The error is stored, not raised, and the first one noted is kept. Callers run this on the
  // final bounds, so an inexact number that was replaced by a tighter exact one leaves no error
  // behind.
  if (spec.inexact_bound || !bound || !text || number_text_is_exact(*bound, *text)) return;
  spec.inexact_bound = schema_error(location, inexact_number_message(key, *text));
}

}  // namespace

void load_property_dependencies(const std::string& name, const JsonValue& value, const std::string& entry_location,
                                ObjectSpec& spec) {
  if (!value.is_array()) fail_schema(entry_location, "property dependency must be an array");
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string())
      fail_schema(entry_location, "property dependency[" + std::to_string(i) + "] must be a string");
    // Names accumulate in a set, so duplicates collapse and repeated calls for one property merge.
    // The map entry is created on the first name, which means an empty array adds no entry.
    spec.dependent_required[name].insert(value[i].get<std::string>());
  }
}

// Properties named in `required` come first, in the order of that list, and the rest follow in
// their previous order. With properties a, b, c and required c, a, the ranks are 1, 2, 0 and the
// result is c, a, b. A name listed twice takes its first position.
void order_keys_by_listed_position(std::vector<std::pair<std::string, Schema>>& properties,
                                   const std::vector<std::string>& required) {
  auto listed_position = [&](const std::string& name) {
    auto it = std::find(required.begin(), required.end(), name);
    return static_cast<std::size_t>(it - required.begin());  // past the end when absent
  };
  std::vector<std::size_t> rank(properties.size());
  for (std::size_t i = 0; i < properties.size(); ++i) rank[i] = listed_position(properties[i].first);
  std::vector<std::size_t> order(properties.size());
  std::iota(order.begin(), order.end(), 0);
  // Stability matters because all unlisted properties share one rank, the length of `required`; an
  // unstable sort could shuffle them.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
  std::vector<std::pair<std::string, Schema>> sorted;
  sorted.reserve(properties.size());
  // `order` is a permutation, so each property is moved from exactly once.
  for (std::size_t i : order) sorted.push_back(std::move(properties[i]));
  properties = std::move(sorted);
}

// Borrowing is decided once and the same pointer serves `properties`, `patternProperties` and
// `additionalProperties`. The remaining keywords are read from the schema object itself, so
// `required` and the counts are never taken from `items`.
ObjectSpec load_object_keywords(const JsonValue& object, const std::string& location) {
  ObjectSpec spec;
  const JsonValue* borrowed = borrowed_object(object);
  if (auto source = find_keyword(object, borrowed, "properties", location); source.value)
    load_properties(source, location, spec);
  if (auto it = object.find("required"); it != object.end()) load_required(*it, location, spec);
  // This needs both lists complete, so it has to follow the loading of `properties` and
  // `required`. Schemas that borrow nothing keep the order in which their properties were loaded.
  if (borrowed) order_keys_by_listed_position(spec.properties, spec.required);
  if (auto it = object.find("dependencies"); it != object.end()) load_dependencies(*it, location, spec);
  if (auto it = object.find("dependentRequired"); it != object.end()) load_dependent_required(*it, location, spec);
  if (auto source = find_keyword(object, borrowed, "patternProperties", location); source.value)
    load_pattern_properties(source, location, spec);
  if (auto schema = load_subschema(object, "propertyNames", location)) spec.property_names = Boxed<Schema>(std::move(*schema));
  if (auto source = find_keyword(object, borrowed, "additionalProperties", location); source.value)
    spec.additional_properties = load_additional_properties(source);
  spec.min_properties = read_count_keyword(object, "minProperties", location).value_or(0);
  spec.max_properties = read_count_keyword(object, "maxProperties", location);
  return spec;
}

// An absent keyword gives an empty result, which callers turn into 0 for minimums and keep as "no
// limit" for maximums. Both -1 and 3.0 are refused, the latter because it is held as a float.
std::optional<std::uint64_t> read_count_keyword(const JsonValue& object, std::string_view key,
                                                const std::string& location) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_number_unsigned()) fail_schema(location, std::string(key) + " must be a non-negative integer");
  return it->get<std::uint64_t>();
}

std::optional<double> read_number_keyword(const JsonValue& object, std::string_view key, const std::string& location) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // This has to precede the type test: a number kept as text would otherwise be reported as not
  // being a number.
  refuse_inexact_number(*it, key, location);
  if (!it->is_number()) fail_schema(location, std::string(key) + " must be a number");
  return exact_number_value(*it, key, location);
}

std::optional<std::string> read_string_keyword(const JsonValue& object, std::string_view key,
                                               const std::string& location) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) fail_schema(location, std::string(key) + " must be a string");
  return it->get<std::string>();
}

// One matching keyword is enough, even without a `type`. A lone `format` counts as a string
// keyword and does not count in has_number_keywords, although load_number_keywords reads it too.
bool has_string_keywords(const JsonValue& object, const std::optional<std::vector<JsonType>>& types) {
  return types_hold(types, JsonType::String) || object.contains("minLength") || object.contains("maxLength") ||
         object.contains("pattern") || object.contains("format");
}

bool has_number_keywords(const JsonValue& object, const std::optional<std::vector<JsonType>>& types) {
  return types_hold(types, JsonType::Number) || types_hold(types, JsonType::Integer) || object.contains("minimum") ||
         object.contains("maximum") || object.contains("exclusiveMinimum") || object.contains("exclusiveMaximum") ||
         object.contains("multipleOf");
}

// The spec starts from the implicit items, which stay in force unless `items` or `additionalItems`
// replaces them.
ArraySpec load_array_keywords(const JsonValue& object, const std::string& location) {
  ArraySpec spec = implicit_array_items();
  bool tuple_items = false;
  if (auto it = object.find("items"); it != object.end()) {
    tuple_items = it->is_array();
    load_items_keyword(*it, location, spec);
  }
  if (auto it = object.find("prefixItems"); it != object.end()) {
    // Both forms describe the leading positions, so accepting them together would leave two
    // competing lists. A single-schema `items` beside `prefixItems` is fine and covers the
    // elements after the prefix.
    if (tuple_items) fail_schema(location, "cannot use tuple-form items together with prefixItems");
    if (!it->is_array()) fail_schema(location, "prefixItems must be an array");
    std::string base = keyword_location(location, "prefixItems");
    spec.prefix_items.clear();
    for (std::size_t i = 0; i < it->size(); ++i)
      spec.prefix_items.push_back(load_schema((*it)[i], base + "/" + std::to_string(i)));
  }
  // `additionalItems` speaks about elements after a positional list, so without one it is ignored
  // and not even loaded. An empty tuple counts as no list.
  if (!spec.prefix_items.empty()) {
    if (auto it = object.find("additionalItems"); it != object.end())
      spec.items = Boxed<Schema>(load_schema(*it, keyword_location(location, "additionalItems")));
  }
  spec.min_items = read_count_keyword(object, "minItems", location).value_or(0);
  spec.max_items = read_count_keyword(object, "maxItems", location);
  return spec;
}

StringSpec load_string_keywords(const JsonValue& object, const std::string& location) {
  StringSpec spec;
  spec.min_length = read_count_keyword(object, "minLength", location).value_or(0);
  spec.max_length = read_count_keyword(object, "maxLength", location);
  spec.pattern = read_string_keyword(object, "pattern", location);
  spec.format = read_string_keyword(object, "format", location);
  return spec;
}

// The order of calls matters: the inclusive bounds are loaded first, the exclusive ones are
// weighed against them, and only the surviving bounds are checked for exactness. The lower bound
// is checked before the upper, so its error is the one kept if both are inexact.
NumberSpec load_number_keywords(const JsonValue& object, const std::string& location) {
  NumberSpec spec;
  // These follow whichever keyword supplied the current bound, so that an inexactness message
  // names `exclusiveMinimum` when that one won. The views refer to string literals and therefore
  // stay valid.
  std::string_view minimum_key;
  std::string_view maximum_key;
  load_inclusive_bound(object, "minimum", location, spec.minimum, spec.minimum_text, minimum_key);
  load_inclusive_bound(object, "maximum", location, spec.maximum, spec.maximum_text, maximum_key);
  spec.multiple_of = read_number_keyword(object, "multipleOf", location);
  spec.format = read_string_keyword(object, "format", location);
  load_exclusive_bound(object, "exclusiveMinimum", location, spec.minimum, spec.minimum_text, minimum_key,
                       spec.exclusive_minimum, true);
  load_exclusive_bound(object, "exclusiveMaximum", location, spec.maximum, spec.maximum_text, maximum_key,
                       spec.exclusive_maximum, false);
  note_inexact_bound(spec, spec.minimum, spec.minimum_text, minimum_key, location);
  note_inexact_bound(spec, spec.maximum, spec.maximum_text, maximum_key, location);
  // Zero and negative values are refused. The negated comparison would also catch a NaN, which `<=
  // 0` would let through.
  if (spec.multiple_of && !(*spec.multiple_of > 0)) fail_schema(location, "multipleOf must be positive");
  return spec;
}

}  // namespace quarvel::import::json_schema
