/*
 * Decides whether a JSON value meets a schema by recursing through both together.
 * `value_satisfies_schema` dispatches on the schema kind; a node first puts the same value through
 * its combinators, then through its keyword groups, and the array and object groups call back in
 * for items and members. One `ValueCheckState` travels by reference through the whole recursion,
 * and two scope guards restore its depth and visited set even when an error is thrown. That state
 * keeps pointers into the schema, so the schema must stay in place and unchanged while the state
 * is in use. Equality for `const` and `enum` is a separate recursion that needs no state.
 */
#include "import/json_schema/value_validation.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/format.hpp"
#include "import/json_schema/number.hpp"
#include "import/json_schema/string.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

// Counts one schema check of the question and its nesting for as long as the
// check runs.
class CheckScope {
 public:
  explicit CheckScope(ValueCheckState& state) : state_(state) {
    // Steps are never given back, so questions that share a state also share one budget. The check
    // numbered exactly `MAX_VALUE_CHECK_STEPS` still runs; the next one throws.
    if (++state_.steps > MAX_VALUE_CHECK_STEPS) {
      throw ConstraintError::grammar_parse("value validation against the schema exceeds " +
                                           std::to_string(MAX_VALUE_CHECK_STEPS) + " schema checks");
    }
    // Both limits are tested before `depth` is raised. A constructor that throws gets no
    // destructor call, so raising it earlier would leave the count one too high. With 300 checks
    // open, the 301st throws.
    if (state_.depth >= MAX_VALUE_CHECK_DEPTH) {
      throw ConstraintError::grammar_parse("value validation against the schema nests deeper than " +
                                           std::to_string(MAX_VALUE_CHECK_DEPTH) + " schema checks");
    }
    ++state_.depth;
  }
  ~CheckScope() { --state_.depth; }
  CheckScope(const CheckScope&) = delete;
  CheckScope& operator=(const CheckScope&) = delete;

 private:
  ValueCheckState& state_;
};

// Holds a (reference, value) pair in the visited set while its check runs,
// and takes it out again on every way out.
class VisitScope {
 public:
  // The pair must not be in the set yet: `insert` would then return the outer check's entry, and
  // this scope would erase it too early. `value_satisfies_ref` ensures this by looking first.
  VisitScope(ValueCheckState& state, std::pair<std::string, const JsonValue*> key) : state_(state) {
    entry_ = state_.visited.insert(std::move(key)).first;
  }
  ~VisitScope() { state_.visited.erase(entry_); }
  VisitScope(const VisitScope&) = delete;
  VisitScope& operator=(const VisitScope&) = delete;

 private:
  ValueCheckState& state_;
  // Stays valid while nested checks insert and erase their own pairs, because `std::set` iterators
  // survive changes to other elements.
  std::set<std::pair<std::string, const JsonValue*>>::iterator entry_;
};

// The value is identified by its address, not its content, so an equal value elsewhere in the
// document is checked on its own. If A is an `allOf` holding a reference to A, the second meeting
// finds the pair in progress and returns true, leaving the verdict to A's other keywords.
bool value_satisfies_ref(const SchemaLowerer& lowerer, const JsonValue& value, const std::string& text,
                         ValueCheckState& state) {
  std::pair<std::string, const JsonValue*> key{parse_local_ref(text), &value};
  if (state.visited.contains(key)) return true;
  VisitScope visit(state, std::move(key));
  // Resolves from `text` because `key` has been moved into the visited set by now.
  return value_satisfies_schema(lowerer, value, resolve_local_ref(lowerer, text), state);
}

bool value_has_type(const JsonValue& value, JsonType type) {
  switch (type) {
    case JsonType::Null: return value.is_null();
    case JsonType::Boolean: return value.is_boolean();
    case JsonType::Object: return value.is_object();
    case JsonType::Array: return value.is_array();
    case JsonType::String: return value.is_string();
    case JsonType::Number: return value.is_number();
    // Goes by value rather than by stored form, so 1.0 counts as an integer and 1.5 does not.
    case JsonType::Integer: return value.is_number() && json_number_is_integral(value);
  }
  internal_stop("unknown JSON type");
}

bool value_has_one_of_types(const JsonValue& value, const std::vector<JsonType>& types) {
  return std::any_of(types.begin(), types.end(), [&](JsonType type) { return value_has_type(value, type); });
}

// The cache key is the pattern as written, while the expanded text is what gets compiled. A
// pattern that fails to compile throws before anything is stored. The returned reference relies on
// the entry staying in `state.patterns`; nothing here removes one.
const automata::lexer::SchemaRegex& pattern_property_regex(const std::string& pattern, ValueCheckState& state) {
  auto found = state.patterns.find(pattern);
  if (found == state.patterns.end()) {
    automata::lexer::SchemaRegexResult compiled =
        automata::lexer::compile_schema_regex(expand_ecma_shorthand_classes(pattern));
    if (!compiled.ok()) {
      throw ConstraintError::grammar_parse("invalid patternProperties regex " + pattern + ": " + compiled.error);
    }
    found = state.patterns.emplace(pattern, std::move(compiled.regex)).first;
  }
  return *found->second;
}

// Declared properties by name, built once per object spec and question, so
// that members of large objects find their schema in log time.
const Schema* declared_property(const ObjectSpec& spec, std::string_view name, ValueCheckState& state) {
  // The key is the address of the spec, and the stored names and schema pointers refer into it, so
  // a spec must not be moved, changed or freed while the state is still used.
  auto [entry, fresh] = state.property_index.try_emplace(&spec);
  std::vector<std::pair<std::string_view, const Schema*>>& index = entry->second;
  if (fresh) {
    index.reserve(spec.properties.size());
    for (const auto& [declared, schema] : spec.properties) index.emplace_back(declared, &schema);
    // Stable: a name declared twice keeps its first schema, as a scan would.
    std::stable_sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // `lower_bound` lands on the first of several equal names, which after the stable sort is the
  // first declared. On a miss it gives the next greater name or the end, hence both tests below.
  auto found = std::lower_bound(index.begin(), index.end(), name,
                                [](const auto& item, std::string_view key) { return item.first < key; });
  return found != index.end() && found->first == name ? found->second : nullptr;
}

// The declared schema and the schemas of all matching patterns apply together;
// `additionalProperties` is consulted only when none of them claimed the name. With `x1` declared
// and a pattern `^x`, a member `x1` must satisfy both schemas, while `y` falls through to the
// switch.
bool member_value_satisfies(const SchemaLowerer& lowerer, const std::string& name, const JsonValue& member,
                            const ObjectSpec& spec, ValueCheckState& state) {
  bool matched = false;
  if (const Schema* schema = declared_property(spec, name, state)) {
    if (!value_satisfies_schema(lowerer, member, *schema, state)) return false;
    matched = true;
  }
  for (const auto& [pattern, schema] : spec.pattern_properties) {
    if (!automata::lexer::schema_regex_is_match(pattern_property_regex(pattern, state), name)) continue;
    if (!value_satisfies_schema(lowerer, member, schema, state)) return false;
    matched = true;
  }
  if (matched) return true;
  switch (spec.additional_properties.kind) {
    case AdditionalPropertiesKind::Allowed: return true;
    case AdditionalPropertiesKind::Forbidden: return false;
    case AdditionalPropertiesKind::Schema:
      return value_satisfies_schema(lowerer, member, *spec.additional_properties.schema, state);
  }
  internal_stop("unknown additionalProperties kind");
}

using MemberList = std::vector<std::pair<std::string_view, const JsonValue*>>;

// The list borrows names and values from `object`, which must outlive it. `has_member` and the
// pairwise walk in `json_objects_equal` both depend on the name order.
MemberList members_by_name(const JsonValue& object) {
  MemberList members;
  members.reserve(object.size());
  for (const auto& [name, member] : object.items()) members.emplace_back(name, &member);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

bool has_member(const MemberList& members, std::string_view name) {
  // The null pointer is only a filler to form a pair; the comparison looks at names alone.
  return std::binary_search(members.begin(), members.end(), std::pair<std::string_view, const JsonValue*>{name, nullptr},
                            [](const auto& a, const auto& b) { return a.first < b.first; });
}

bool json_objects_equal(const JsonValue& a, const JsonValue& b) {
  // Equal sizes also keep `right[i]` within range in the loop below.
  if (a.size() != b.size()) return false;
  // Sorted by name, so that objects of many members in different orders
  // compare in n log n.
  MemberList left = members_by_name(a);
  MemberList right = members_by_name(b);
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i].first != right[i].first || !json_values_equal(*left[i].second, *right[i].second)) return false;
  }
  return true;
}

// Expects a number that is not a float. The unsigned form is ruled out first because
// 18446744073709551615 read as a signed 64-bit integer would come out as -1. A signed form may
// still hold zero or more, so its value is tested too.
bool negative_integer(const JsonValue& number) {
  return !number.is_number_unsigned() && number.get<std::int64_t>() < 0;
}

// Exact for every pair of integer forms; an integer and a float are equal
// only when the float is that very integer.
bool integer_equals_number(const JsonValue& integer, const JsonValue& number) {
  if (!number.is_number_float()) {
    // Once either side is negative, both must be, and they are compared as signed. Otherwise both
    // fit the unsigned type, which covers the full range up to 18446744073709551615.
    if (negative_integer(integer) || negative_integer(number)) {
      return negative_integer(integer) && negative_integer(number) &&
             integer.get<std::int64_t>() == number.get<std::int64_t>();
    }
    return integer.get<std::uint64_t>() == number.get<std::uint64_t>();
  }
  const double real = number.get<double>();
  // Turns away fractions, infinities and NaN before the casts below, which would drop a fraction
  // and are undefined for the other two.
  if (!json_number_is_integral(number)) return false;
  if (negative_integer(integer)) {
    // The range tests come before the cast because converting a double outside the target type's
    // range is undefined. The lower bound is -2^63, which a double holds exactly and the signed
    // type can represent.
    return real >= -9223372036854775808.0 && real < 0 && static_cast<std::int64_t>(real) == integer.get<std::int64_t>();
  }
  // The float is converted to an integer, not the other way round. 9007199254740993 as a double
  // would round to 9007199254740992.0 and seem equal to it; here the float becomes
  // 9007199254740992 and the answer is false. The upper bound is 2^64 and is excluded, as it no
  // longer fits.
  return real >= 0 && real < 18446744073709551616.0 && static_cast<std::uint64_t>(real) == integer.get<std::uint64_t>();
}

bool json_numbers_equal(const JsonValue& a, const JsonValue& b) {
  if (!a.is_number_float()) return integer_equals_number(a, b);
  // Swaps the arguments, since `integer_equals_number` needs its first one to be an integer form.
  // Two floats are left for a plain comparison.
  if (!b.is_number_float()) return integer_equals_number(b, a);
  return a.get<double>() == b.get<double>();
}

}  // namespace

bool json_number_is_integral(const JsonValue& value) {
  if (!value.is_number_float()) return value.is_number();
  double number = value.get<double>();
  // Infinity equals its own truncation, so finiteness has to be tested separately.
  return std::isfinite(number) && std::trunc(number) == number;
}

bool json_values_equal(const JsonValue& a, const JsonValue& b) {
  // Numbers must be handled before the type test, because 1 and 1.0 are stored under different
  // types and would be told apart there.
  if (a.is_number() && b.is_number()) return json_numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  // Objects and arrays are walked here instead of with the library's `==`, so that numbers nested
  // inside them get the same exact comparison.
  if (a.is_object()) return json_objects_equal(a, b);
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool value_satisfies_schema(const SchemaLowerer& lowerer, const JsonValue& value, const Schema& schema,
                            ValueCheckState& state) {
  CheckScope scope(state);
  switch (schema.kind) {
    case SchemaKind::Any: return true;
    case SchemaKind::Never: return false;
    case SchemaKind::Ref: return value_satisfies_ref(lowerer, value, schema.ref, state);
    // Passes true for `check_enum`, so leaving out the `enum` test affects just the node a
    // question starts at, never the schemas beneath it.
    case SchemaKind::Node: return value_satisfies_node(lowerer, value, *schema.node, state, true);
  }
  internal_stop("unknown schema kind");
}

bool value_satisfies_node(const SchemaLowerer& lowerer, const JsonValue& value, const SchemaNode& node,
                          ValueCheckState& state, bool check_enum) {
  // Combinator members receive the same `value` object, which keeps its address and lets the
  // visited set catch reference cycles running through them.
  auto holds = [&](const Schema& schema) { return value_satisfies_schema(lowerer, value, schema, state); };
  if (!std::all_of(node.all_of.begin(), node.all_of.end(), holds)) return false;
  // An empty list means the keyword is absent and must not reject, whereas `any_of` over an empty
  // range would give false.
  if (!node.any_of.empty() && !std::any_of(node.any_of.begin(), node.any_of.end(), holds)) return false;
  if (!node.one_of.empty()) {
    // Every member is tested, also after a second one holds.
    std::size_t holding = 0;
    for (const Schema& member : node.one_of) holding += holds(member) ? 1 : 0;
    if (holding != 1) return false;
  }
  if (node.not_schema && holds(**node.not_schema)) return false;
  if (node.const_value && !json_values_equal(value, *node.const_value)) return false;
  if (check_enum && node.enum_values &&
      std::none_of(node.enum_values->begin(), node.enum_values->end(),
                   [&](const JsonValue& entry) { return json_values_equal(value, entry); })) {
    return false;
  }
  if (node.types && !value_has_one_of_types(value, *node.types)) return false;
  if (node.string_spec && !string_value_satisfies(value, *node.string_spec)) return false;
  if (node.number_spec && !number_value_satisfies(value, *node.number_spec)) return false;
  if (node.object_spec && !object_value_satisfies(lowerer, value, *node.object_spec, state)) return false;
  if (node.array_spec && !array_value_satisfies(lowerer, value, *node.array_spec, state)) return false;
  return true;
}

bool const_satisfies_node(const SchemaLowerer& lowerer, const JsonValue& value, const SchemaNode& node) {
  ValueCheckState state;
  return value_satisfies_node(lowerer, value, node, state, true);
}

bool value_satisfies_node_ignoring_enum(const SchemaLowerer& lowerer, const JsonValue& value,
                                        const SchemaNode& node) {
  ValueCheckState state;
  return value_satisfies_node(lowerer, value, node, state, false);
}

bool number_value_satisfies(const JsonValue& value, const NumberSpec& spec) {
  if (!value.is_number()) return true;
  if (spec.integer_only && !json_number_is_integral(value)) return false;
  // Used for `multiple_of` only; the bounds are compared from the value itself together with the
  // bound's text.
  const double number = json_number_as_double(value);
  if (spec.minimum) {
    const int order = compare_number_to_bound(value, *spec.minimum, spec.minimum_text);
    // `order` is negative, zero or positive as the value lies below, at or above the bound. For a
    // minimum of 5, the value 5 gives 0, which fails when the bound is exclusive and passes
    // otherwise.
    if (spec.exclusive_minimum ? order <= 0 : order < 0) return false;
  }
  if (spec.maximum) {
    const int order = compare_number_to_bound(value, *spec.maximum, spec.maximum_text);
    if (spec.exclusive_maximum ? order >= 0 : order > 0) return false;
  }
  if (spec.multiple_of && !is_multiple_of(number, *spec.multiple_of)) return false;
  return true;
}

bool array_value_satisfies(const SchemaLowerer& lowerer, const JsonValue& value, const ArraySpec& spec,
                           ValueCheckState& state) {
  if (!value.is_array()) return true;
  if (value.size() < spec.min_items || (spec.max_items && value.size() > *spec.max_items)) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Items are matched by position: with two prefix schemas, items 0 and 1 use those and item 2
    // onward uses `items`. `spec.items` must therefore be set whenever an array can run past the
    // prefix.
    const Schema& item_schema = i < spec.prefix_items.size() ? spec.prefix_items[i] : *spec.items;
    if (!value_satisfies_schema(lowerer, value[i], item_schema, state)) return false;
  }
  return true;
}

bool object_value_satisfies(const SchemaLowerer& lowerer, const JsonValue& value, const ObjectSpec& spec,
                            ValueCheckState& state) {
  if (!value.is_object()) return true;
  if (value.size() < spec.min_properties || (spec.max_properties && value.size() > *spec.max_properties)) {
    return false;
  }
  const MemberList members = members_by_name(value);
  for (const std::string& name : spec.required_set) {
    if (!has_member(members, name)) return false;
  }
  for (const auto& [name, required] : spec.dependent_required) {
    // The names in `required` matter only when the member that triggers them is present.
    if (!has_member(members, name)) continue;
    for (const std::string& needed : required) {
      if (!has_member(members, needed)) return false;
    }
  }
  if (spec.property_names) {
    for (const auto& [name, member] : value.items()) {
      // The name is wrapped as a JSON string so that an ordinary schema can test it. The next name
      // may get the same address, which cannot cause a false visited hit because the pairs are
      // removed when their checks end.
      const JsonValue name_value(name);
      if (!value_satisfies_schema(lowerer, name_value, **spec.property_names, state)) return false;
    }
  }
  for (const auto& [name, member] : value.items()) {
    if (!member_value_satisfies(lowerer, name, member, spec, state)) return false;
  }
  return true;
}

}  // namespace quarvel::import::json_schema
