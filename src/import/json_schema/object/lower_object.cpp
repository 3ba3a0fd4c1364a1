/*
 * Lowers one object spec in two stages. `lower_object` first normalises the spec, settles the
 * cases that need no members, and turns declared properties into members in their given order. It
 * then computes a `Shape`, which `Lowering` reads to pick a form: `pattern_branch` when there are
 * patterns or no declared properties, `fixed_branch` otherwise. Both get the undeclared entries
 * from `additional_entry`, and the order of their tests matters because the first matching form
 * wins.
 */
#include "import/json_schema/object/lower_object.hpp"

#include <algorithm>

#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/object/closed_objects.hpp"
#include "import/json_schema/object/dependencies.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/object/key_grammars.hpp"
#include "import/json_schema/object/open_objects.hpp"
#include "import/json_schema/object/pattern_maps.hpp"
#include "import/json_schema/object/required_sets.hpp"
#include "import/json_schema/options.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::grammar_expr_clone;

// The length limit is exclusive: a `maxLength` of 9999 is not long, 10000 is. The two property
// thresholds below are inclusive.
constexpr std::uint64_t LONG_STRING_MAX_LENGTH = 9999;
constexpr std::size_t OPEN_PREFIX_MIN_PROPERTIES = 16;
constexpr std::size_t ENTRY_AUTOMATON_MIN_PROPERTIES = 64;

[[noreturn]] void fail(const std::string& message) { throw ConstraintError::grammar_parse(message); }

// True when a string pattern is the only constraint among those tested. A missing type list
// passes, and so does a minimum length of 0, since neither restricts the pattern further.
bool accepted_property_names_node(const SchemaNode& node) {
  if (node.const_value || node.enum_values || node.object_spec || node.array_spec || node.number_spec ||
      node.not_schema || !node.any_of.empty() || !node.one_of.empty() || !node.all_of.empty()) {
    return false;
  }
  if (node.types && std::any_of(node.types->begin(), node.types->end(), [](JsonType t) { return t != JsonType::String; })) {
    return false;
  }
  const auto& s = node.string_spec;
  return s && s->pattern && !s->max_length && s->min_length == 0 && !s->format;
}

std::optional<std::string> property_names_pattern(const SchemaLowerer& lowerer, const ObjectSpec& spec) {
  if (!spec.pattern_properties.empty() || !spec.property_names) return std::nullopt;
  const Schema* examined = &**spec.property_names;
  // Whatever the reference resolves to must itself be a node, and an error then carries the
  // location of the resolved schema, not of the reference.
  if (examined->is_ref()) examined = &resolve_local_ref(lowerer, examined->ref);
  if (!examined->is_node() || !accepted_property_names_node(*examined->node)) {
    fail_schema(examined->location, "propertyNames is only supported for inline/local-ref string pattern schemas");
  }
  return examined->node->string_spec->pattern;
}

// Facts about the spec, computed once after required names have been merged in, so that both
// branches choose their form from the same counts.
struct Shape {
  bool grouped = false;
  bool closed = false;
  std::size_t declared = 0;
  std::size_t required = 0;
  PropertyCountFlags flags;
  bool no_extra_entry = false;
};

Shape object_shape(const SchemaLowerer& lowerer, const ObjectSpec& spec, bool grouped) {
  Shape shape;
  shape.grouped = grouped;
  shape.closed = spec.additional_properties.kind == AdditionalPropertiesKind::Forbidden;
  shape.declared = spec.properties.size();
  shape.required = spec.required_set.size();
  // The two optional-count flags need a closed object without patterns: elsewhere undeclared
  // entries would count towards the limits too, and counting optional members would not be enough.
  const bool plain_closed = shape.closed && spec.pattern_properties.empty() && !grouped;
  const auto& max = spec.max_properties;
  // With two required names and `maxProperties` 2 there is no room for anything else. With no
  // required names and a maximum of 0, the flag is set as well.
  shape.flags.only_required = max && *max == shape.required && !grouped;
  // With 5 declared, 2 required and a maximum of 3, the flag is set. If the maximum reached the
  // declared count it would restrict nothing, hence the first comparison.
  shape.flags.at_most_one_optional = plain_closed && max && *max < shape.declared && *max == shape.required + 1;
  // With 2 required and `minProperties` 3, at least one optional member must appear, which is
  // possible only if more than 2 are declared.
  shape.flags.at_least_one_optional =
      plain_closed && shape.declared > shape.required && spec.min_properties == shape.required + 1;
  shape.no_extra_entry = shape.flags.only_required ||
                         (lowerer.options.pellucidor_compat && shape.required > shape.declared &&
                          spec.additional_properties.kind == AdditionalPropertiesKind::Allowed);
  return shape;
}

// Joins members in order, each optional one allowed to be absent, with any number of `extra`
// entries after them. The separators come from the sequence expression, so a skipped member leaves
// no stray comma.
GrammarExpr separated_body(const std::vector<ObjectMember>& members, const std::optional<GrammarExpr>& extra) {
  std::vector<grammar::SeparatedItem> items;
  for (const auto& member : members) {
    std::optional<grammar::RepeatQuantifier> repeat;
    if (!member.required) repeat = grammar::RepeatQuantifier::optional();
    items.push_back({grammar_expr_clone(member.first_form), repeat});
  }
  if (extra) items.push_back({grammar_expr_clone(*extra), grammar::RepeatQuantifier::zero_or_more()});
  // No members and no extra entry give the empty object, not an empty sequence.
  if (items.empty()) return braced(grammar::epsilon_expr());
  return braced(grammar::separated_sequence_expr(std::move(items), item_separator_expr(), true));
}

std::vector<std::string> pattern_texts(const ObjectSpec& spec) {
  std::vector<std::string> texts;
  for (const auto& entry : spec.pattern_properties) texts.push_back(entry.first);
  return texts;
}

// Looks through `anyOf`, `oneOf` and `allOf` only. Strings inside array items or nested objects
// are not examined, and a schema that is not a node counts as having none.
bool value_has_long_string(const Schema& schema) {
  if (!schema.is_node()) return false;
  const SchemaNode& node = *schema.node;
  if (node.string_spec && node.string_spec->max_length && *node.string_spec->max_length > LONG_STRING_MAX_LENGTH) {
    return true;
  }
  for (const auto* list : {&node.any_of, &node.one_of, &node.all_of}) {
    if (std::any_of(list->begin(), list->end(), value_has_long_string)) return true;
  }
  return false;
}

// For required, required, optional, required this gives 2 while `required_members` gives 3. Equal
// counts mean that no required member follows an optional one.
std::size_t leading_required(const std::vector<ObjectMember>& members) {
  std::size_t count = 0;
  while (count < members.size() && members[count].required) ++count;
  return count;
}

std::size_t required_members(const std::vector<ObjectMember>& members) {
  return static_cast<std::size_t>(std::count_if(members.begin(), members.end(), [](const ObjectMember& m) { return m.required; }));
}

// Holds only references, several of them to locals of `lower_object`, so it must not outlive that
// call.
struct Lowering {
  SchemaLowerer& lowerer;
  const ObjectSpec& spec;
  const Shape& shape;
  const std::set<std::string>& fixed_names;
  const std::optional<std::string>& names_pattern;

  // In compatibility mode an object of entries alone takes any key string.
  GrammarExpr entry_key(bool pattern_branch) {
    // Any declared name, pattern or names pattern restricts which keys an entry may have, so the
    // plain string key is used only when all three are absent.
    if (pattern_branch && fixed_names.empty() && spec.pattern_properties.empty() && !names_pattern &&
        pellucidor_compat_enabled()) {
      return grammar::seq_expr({ref_expr("JSON_KEY_STRING"), ref_expr("JSON_KEY_SEPARATOR")});
    }
    return additional_key_expr(lowerer, fixed_names, pattern_texts(spec), names_pattern);
  }

  std::optional<GrammarExpr> additional_entry(bool pattern_branch) {
    const auto& additional = spec.additional_properties;
    switch (additional.kind) {
      case AdditionalPropertiesKind::Forbidden: return std::nullopt;
      case AdditionalPropertiesKind::Allowed: {
        // Only the unconstrained kind consults `no_extra_entry`; the schema kind below has its own
        // test.
        if (shape.no_extra_entry) return std::nullopt;
        return grammar::seq_expr({entry_key(pattern_branch), ref_expr("json_value")});
      }
      case AdditionalPropertiesKind::Schema: {
        if (pattern_branch && shape.flags.only_required) return std::nullopt;
        // The value is lowered before the key, so if both would fail, the value's error is the one
        // raised.
        GrammarExpr value = lower_schema(lowerer, *additional.schema);
        return grammar::seq_expr({entry_key(pattern_branch), std::move(value)});
      }
    }
    return std::nullopt;
  }

  GrammarExpr pattern_branch(const std::vector<ObjectMember>& members) {
    if (shape.grouped) fail("grouped anyOf object factoring requires fixed object properties without patternProperties");
    if (shape.declared == 0 && shape.required == 0 && !spec.pattern_properties.empty() && shape.closed) {
      // An empty result means the map form does not apply, and the general entry handling below
      // takes over.
      if (auto map = lower_pattern_map(lowerer, spec)) return std::move(*map);
    }
    std::vector<GrammarExpr> entries;
    // Each pattern contributes one key and value alternative in spec order, and the additional
    // entry comes last.
    for (const auto& [pattern, schema] : spec.pattern_properties) {
      GrammarExpr key = lower_pattern_property_keys(lowerer, pattern, fixed_names);
      entries.push_back(grammar::seq_expr({std::move(key), lower_schema(lowerer, schema)}));
    }
    if (auto extra = additional_entry(true)) entries.push_back(std::move(*extra));
    // Without entries there are no patterns either, and the caller then sends only objects with no
    // declared properties here, so `members` is empty and the result is the empty object.
    if (entries.empty()) return separated_body(members, std::nullopt);
    const std::size_t entry_count = entries.size();
    if (members.empty()) {
      return braced(bounded_entry_repetition(json_schema::choice_expr(std::move(entries)), spec.min_properties, spec.max_properties));
    }
    const std::size_t leading = leading_required(members);
    // An open object with 16 or more declared properties, none required. All entries are merged
    // into one choice.
    if (shape.required == 0 && !shape.closed && shape.declared >= OPEN_PREFIX_MIN_PROPERTIES) {
      return lower_open_object_prefix(lowerer, members, json_schema::choice_expr(std::move(entries)));
    }
    // The prefix form needs every required member at the front. Only optional members and entry
    // alternatives count towards the threshold: 3 required, 14 optional, one pattern and an
    // additional entry give 14 + 2 = 16, which is enough.
    if (leading > 0 && leading == required_members(members) && !shape.closed &&
        (members.size() - leading) + entry_count >= OPEN_PREFIX_MIN_PROPERTIES) {
      return lower_open_object_with_required_prefix(lowerer, members, leading, json_schema::choice_expr(std::move(entries)));
    }
    // Here the entries are passed as separate alternatives, not merged into one choice.
    if (shape.required == 0 && shape.declared >= ENTRY_AUTOMATON_MIN_PROPERTIES && shape.closed) {
      return lower_closed_object_with_entries(lowerer, members, entries);
    }
    // Merging the entries into one choice under a single repetition lets keys of different
    // patterns follow each other in any order.
    return separated_body(members, json_schema::choice_expr(std::move(entries)));
  }

  GrammarExpr fixed_branch(const std::vector<ObjectMember>& members, const std::set<std::string>* at_least_one_names,
                           const ExclusiveGroup* exclusive) {
    // Lowered before the dependency checks, so an error in the additional schema is raised ahead
    // of their messages.
    std::optional<GrammarExpr> extra = additional_entry(false);
    if (!spec.dependent_required.empty()) {
      const auto& f = shape.flags;
      if (shape.grouped || f.only_required || f.at_most_one_optional || f.at_least_one_optional) {
        fail("property dependencies are not supported with grouped object constraints");
      }
      // Past this test the object is closed, so `extra` is empty and need not be passed on.
      if (!shape.closed) fail("property dependencies are only supported for fixed-property objects");
      return lower_property_dependencies(lowerer, members, spec.dependent_required);
    }
    // `extra` holds a value here, because `additional_entry` drops a schema entry only for the
    // pattern branch. Objects whose additional properties are merely allowed do not take this
    // form, however many properties they declare.
    if (!shape.grouped && shape.required == 0 && spec.additional_properties.kind == AdditionalPropertiesKind::Schema &&
        shape.declared >= OPEN_PREFIX_MIN_PROPERTIES) {
      return lower_open_object_prefix(lowerer, members, *extra);
    }
    if (!shape.grouped && shape.closed && has_long_string_property(spec.properties)) {
      return lower_closed_object_prefix(lowerer, members);
    }
    // The demand can come from the group's names or from the property count; the body lowering
    // receives both as one flag.
    const bool at_least_one = at_least_one_names != nullptr || shape.flags.at_least_one_optional;
    return lower_closed_object_body(lowerer, members, extra, at_least_one, exclusive && exclusive->exactly_one);
  }
};

}  // namespace

GrammarExpr lower_object(SchemaLowerer& lowerer, const ObjectSpec& given, const std::set<std::string>* at_least_one_names,
                         const ExclusiveGroup* exclusive) {
  // `spec` refers to what `effective` hands out, so `effective` must stay alive until the function
  // returns.
  EffectiveObjectSpec effective = lower_required_sets(*lowerer.shared_key_cache, given);
  const ObjectSpec& spec = effective.get();
  // Resolved ahead of the early returns, so an unsupported `propertyNames` fails even when the
  // property counts are contradictory.
  const std::optional<std::string> names_pattern = property_names_pattern(lowerer, spec);
  const bool grouped = at_least_one_names != nullptr || exclusive != nullptr;
  if (!grouped && spec.properties.empty() && spec.required_set.empty() && spec.min_properties == 0 &&
      !spec.max_properties && spec.pattern_properties.empty() &&
      spec.additional_properties.kind == AdditionalPropertiesKind::Allowed) {
    return ref_expr("json_object");
  }
  if (spec.max_properties &&
      (*spec.max_properties < spec.min_properties || *spec.max_properties < spec.required_set.size())) {
    // A choice without alternatives matches nothing. A minimum of 3 with a maximum of 2 ends here,
    // as do two required names with a maximum of 1. Later code relies on this when it subtracts
    // from the maximum.
    return grammar::choice_expr({});
  }
  // Counts the declared properties including the merged required names, before any of them is
  // lowered.
  check_member_count_limit(spec.properties.size());
  const Shape shape = object_shape(lowerer, spec, grouped);
  // Filled from the declared properties, not from `members`: a property that yields no member must
  // still be kept out of the keys of undeclared entries.
  std::set<std::string> fixed_names;
  for (const auto& entry : spec.properties) fixed_names.insert(entry.first);
  if (names_pattern) {
    for (const std::string& name : fixed_names) {
      // A declared name that the pattern rejects could never appear, so it is an error and not a
      // silently dropped member. Names are tested in byte order, and the first mismatch is
      // reported.
      if (!compile_pattern_properties_regex(*lowerer.shared_key_cache, *names_pattern, name)) {
        fail("propertyNames pattern " + *names_pattern + " does not allow fixed property " + name);
      }
    }
  }
  std::vector<ObjectMember> members;
  for (const auto& property : spec.properties) {
    const bool required = spec.required_set.contains(property.first);
    // May return nothing, in which case the property has no place in the body.
    auto member = lower_property(lowerer, property, required, spec, at_least_one_names, exclusive, shape.flags);
    if (member) members.push_back(std::move(*member));
  }
  Lowering lowering{lowerer, spec, shape, fixed_names, names_pattern};
  if (!spec.pattern_properties.empty() || spec.properties.empty()) return lowering.pattern_branch(members);
  return lowering.fixed_branch(members, at_least_one_names, exclusive);
}

// Repeats `entry` with separators between occurrences, without braces. The first entry stands
// alone and each later one brings its own separator, so all counts below are one less than the
// property counts. The caller must ensure that the minimum does not exceed the maximum.
GrammarExpr bounded_entry_repetition(const GrammarExpr& entry, std::uint64_t min_properties,
                                     std::optional<std::uint64_t> max_properties) {
  // Must come first, since `*max_properties - 1` would wrap around for 0.
  if (max_properties && *max_properties == 0) return grammar::epsilon_expr();
  auto separated_entry = [&] { return grammar::seq_expr({item_separator_expr(), grammar_expr_clone(entry)}); };
  const std::uint64_t k = min_properties > 0 ? min_properties - 1 : 0;
  GrammarExpr body;
  if (max_properties) {
    // With a minimum of 2 and a maximum of 4, `k` is 1: one entry, then 1 to 3 separated ones.
    body = grammar::seq_expr({grammar_expr_clone(entry),
                              grammar::repeat_expr(grammar::RepeatQuantifier::counted(k, *max_properties - 1), separated_entry())});
  } else {
    // With a minimum of 3 and no maximum, `k` is 2: one entry, two separated copies, then any
    // number more. The expression grows with the minimum.
    std::vector<GrammarExpr> copies;
    for (std::uint64_t i = 0; i < k; ++i) copies.push_back(separated_entry());
    body = grammar::seq_expr({grammar_expr_clone(entry), json_schema::seq_expr(std::move(copies)),
                              grammar::repeat_expr(grammar::RepeatQuantifier::zero_or_more(), separated_entry())});
  }
  // The body always holds at least one entry, so zero entries need an alternative of their own.
  if (min_properties == 0) return json_schema::choice_expr({grammar::epsilon_expr(), std::move(body)});
  return body;
}

GrammarExpr additional_key_expr(SchemaLowerer& lowerer, const std::set<std::string>& fixed_names,
                                const std::vector<std::string>& patterns,
                                const std::optional<std::string>& property_names_pattern) {
  // `patterns` matters only on this path; with a names pattern the keys come from that pattern
  // alone.
  if (!property_names_pattern) return lower_additional_key_colon(lowerer, fixed_names, patterns);
  GrammarExpr keys = pattern_key_colon_terminal(lowerer, *property_names_pattern);
  if (fixed_names.empty()) return keys;
  // Declared names match the names pattern too, as `lower_object` checks, so they are subtracted
  // here. Otherwise a declared key could also be read as an additional entry and escape its own
  // value schema.
  return grammar::subtract_expr(std::move(keys), json_schema::choice_expr(literal_keys_of_set(lowerer, fixed_names)));
}

bool has_long_string_property(const std::vector<std::pair<std::string, Schema>>& properties) {
  return std::any_of(properties.begin(), properties.end(), [](const auto& entry) { return value_has_long_string(entry.second); });
}

}  // namespace quarvel::import::json_schema
