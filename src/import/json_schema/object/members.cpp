/*
 * Lowers one declared property into its two member texts, and holds the size checks for whole
 * objects. `lower_property` first joins the property's schema with those of the matching patterns,
 * then picks a route. `string_route` handles schemas that admit strings by type or by string
 * keywords, and may decline; `generic_route` lowers the value first and then looks at the
 * resulting expression to see what can be folded into the key. Both return a pair of forms that
 * differ in the separator in front. The two limit checks throw, while `member_path_count` only
 * supplies a number for one of them.
 */
#include "import/json_schema/object/members.hpp"

#include <algorithm>

#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/format.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/object/key_grammars.hpp"
#include "import/json_schema/object/member_exprs.hpp"
#include "import/json_schema/object/member_keys.hpp"
#include "import/json_schema/object/property_values.hpp"
#include "import/json_schema/object/schema_helpers.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::grammar_expr_clone;

// The same member twice: `first` opens the object, `rest` follows another member and so begins
// with the separator.
struct Forms {
  GrammarExpr first;
  GrammarExpr rest;
};

bool no_combinators(const SchemaNode& node) {
  return !node.const_value && !node.enum_values && node.any_of.empty() && node.one_of.empty() && node.all_of.empty();
}

bool node_has_type(const SchemaNode& node, JsonType type) {
  return node.types && std::find(node.types->begin(), node.types->end(), type) != node.types->end();
}

// Folds in the matching patterns one after another, each onto the result so far, so two matches
// are both enforced. With no match the result is a plain copy of the property's schema.
Schema effective_schema(SchemaLowerer& lowerer, const std::pair<std::string, Schema>& property, const ObjectSpec& spec) {
  std::optional<Schema> current;
  for (const auto& [pattern, pattern_schema] : spec.pattern_properties) {
    if (!compile_pattern_properties_regex(*lowerer.shared_key_cache, pattern, property.first)) continue;
    Schema base = current ? std::move(*current) : property.second;
    // `typed` has to be computed before `base` is moved into the merge on the next line.
    Schema typed = typed_pattern_schema(base, pattern_schema);
    current = merge_property_schemas(std::move(base), std::move(typed));
  }
  return current ? std::move(*current) : property.second;
}

// Case (a): a type list holding string; case (b): string constraints alone.
bool takes_string_route(const Schema& schema) {
  if (!schema.is_node()) return false;
  const SchemaNode& node = *schema.node;
  if (!no_combinators(node) || node.not_schema) return false;
  if (node.types) return node_has_type(node, JsonType::String);
  return !node.object_spec && !node.array_spec && !node.number_spec && node.string_spec;
}

// Builds both forms as parallel lists of alternatives, one entry per admitted kind of value. An
// empty result means that the caller has to use `generic_route`.
std::optional<Forms> string_route(SchemaLowerer& lowerer, const std::string& name, const SchemaNode& node) {
  const StringSpec spec = node.string_spec ? *node.string_spec : StringSpec{};
  const bool typed = node.types.has_value();
  const bool all_string = typed && std::all_of(node.types->begin(), node.types->end(),
                                               [](JsonType t) { return t == JsonType::String; });
  // A format the lowering knows gives the same member after a separator; an
  // unknown one keeps the string route only under an all-string type list.
  bool derived = spec.pattern.has_value();
  if (!spec.pattern && spec.format) {
    derived = recognized_format_regex(spec.format).has_value();
    if (!derived && !all_string) return std::nullopt;
  }
  GrammarExpr first = lower_string_property_value(lowerer, "", name, spec);
  // A derived string member is lowered once and reused behind the separator; otherwise it is
  // lowered a second time with ", " as its prefix.
  GrammarExpr rest = derived ? json_schema::seq_expr({item_separator_expr(), grammar_expr_clone(first)})
                             : lower_string_property_value(lowerer, ", ", name, spec);
  std::vector<GrammarExpr> firsts;
  std::vector<GrammarExpr> rests;
  firsts.push_back(std::move(first));
  rests.push_back(std::move(rest));
  // String keywords without a type restrict strings only, so the other JSON types stay allowed
  // with no constraint.
  if (!typed) {
    auto others = [] {
      return json_schema::choice_expr({ref_expr("json_object"), ref_expr("json_array"), ref_expr("JSON_NUMBER"), ref_expr("JSON_BOOL"),
                          ref_expr("JSON_NULL")});
    };
    firsts.push_back(json_schema::seq_expr({lower_literal_key(lowerer, "", name), others()}));
    rests.push_back(json_schema::seq_expr({lower_literal_key(lowerer, ", ", name), others()}));
  } else {
    // The string entry is already in the lists, so it is skipped here. Types [string, null,
    // integer] give three alternatives in each form: the string member, the folded null member,
    // and the key followed by an integer.
    for (JsonType type : *node.types) {
      if (type == JsonType::String) continue;
      if (type == JsonType::Null) {
        firsts.push_back(lower_null_property(lowerer, "", name));
        rests.push_back(lower_null_property(lowerer, ", ", name));
        continue;
      }
      firsts.push_back(json_schema::seq_expr({lower_literal_key(lowerer, "", name), lower_typed_value(lowerer, node, type)}));
      rests.push_back(json_schema::seq_expr({lower_literal_key(lowerer, ", ", name), lower_typed_value(lowerer, node, type)}));
    }
  }
  return Forms{json_schema::choice_expr(std::move(firsts)), json_schema::choice_expr(std::move(rests))};
}

GrammarExpr generic_value(SchemaLowerer& lowerer, const Schema& schema) {
  if (schema.is_node()) {
    const SchemaNode& node = *schema.node;
    const bool plain = !node.types && no_combinators(node) && !node.object_spec && !node.array_spec;
    if (plain && node.number_spec && !node.string_spec) {
      return json_schema::choice_expr({lower_typed_value(lowerer, node, JsonType::Number), ref_expr("json_object"),
                          ref_expr("json_array"), ref_expr("JSON_STRING"), ref_expr("JSON_BOOL"), ref_expr("JSON_NULL")});
    }
    // String keywords alone still arrive here when `string_route` declined an unrecognized format.
    // A node with both number and string keywords fits neither case and goes to `lower_schema`
    // whole.
    if (plain && node.string_spec && !node.number_spec) {
      return json_schema::choice_expr({lower_typed_value(lowerer, node, JsonType::String), ref_expr("json_object"),
                          ref_expr("json_array"), ref_expr("JSON_NUMBER"), ref_expr("JSON_BOOL"), ref_expr("JSON_NULL")});
    }
  }
  return lower_schema(lowerer, schema);
}

// The member list for one prefix: the folded string (and null) member, then
// the key with what remains of the value.
GrammarExpr folded_forms(SchemaLowerer& lowerer, std::string_view prefix, const std::string& name, bool string_member,
                         bool null_member, const std::optional<GrammarExpr>& remainder) {
  std::vector<GrammarExpr> items;
  if (string_member) items.push_back(lower_any_string_property(lowerer, prefix, name));
  if (null_member) items.push_back(lower_null_property(lowerer, prefix, name));
  if (remainder) items.push_back(json_schema::seq_expr({lower_literal_key(lowerer, prefix, name), grammar_expr_clone(*remainder)}));
  // The alternatives already contain key and value together, so only Epsilon follows them.
  return grammar::seq_expr({json_schema::choice_expr(std::move(items)), grammar::epsilon_expr()});
}

// Tries the foldings in a fixed order: string, with null if it is there too, then null alone, then
// an opening bracket or brace, and last the unfolded key and value. `remove_ref_alternative` and
// `strip_leading_literal_byte` consume their argument, so each attempt works on a clone and
// `value` is intact for the next one.
Forms generic_route(SchemaLowerer& lowerer, const std::string& name, const Schema& schema) {
  GrammarExpr value = generic_value(lowerer, schema);
  RefRemoval string = remove_ref_alternative(grammar_expr_clone(value), "JSON_STRING");
  if (string.present()) {
    std::optional<GrammarExpr> remainder;
    bool null_member = false;
    // Choice(JSON_STRING, JSON_NULL, json_array) loses the string, then the null, and json_array
    // is the remainder. With only the first two, the null removal reports `AllRemoved` and no
    // remainder is set, so no key with a separate value is added. Without null, what the string
    // removal left is the remainder as it is.
    if (string.outcome == RefRemoval::Outcome::Rest) {
      RefRemoval null = remove_ref_alternative(grammar_expr_clone(string.rest), "JSON_NULL");
      null_member = null.present();
      if (!null_member) remainder = std::move(string.rest);
      if (null.outcome == RefRemoval::Outcome::Rest) remainder = std::move(null.rest);
    }
    return {folded_forms(lowerer, "", name, true, null_member, remainder),
            folded_forms(lowerer, ", ", name, true, null_member, remainder)};
  }
  RefRemoval null = remove_ref_alternative(grammar_expr_clone(value), "JSON_NULL");
  if (null.present()) {
    std::optional<GrammarExpr> remainder;
    if (null.outcome == RefRemoval::Outcome::Rest) remainder = std::move(null.rest);
    return {folded_forms(lowerer, "", name, false, true, remainder), folded_forms(lowerer, ", ", name, false, true, remainder)};
  }
  // Only a literal at the front counts, so a value that is a reference to json_array is not opened
  // here. The byte taken off is written back by `lower_member_key`; dropping either half would
  // lose or double the bracket.
  for (char opening : {'[', '{'}) {
    std::optional<GrammarExpr> stripped = strip_leading_literal_byte(grammar_expr_clone(value), opening);
    if (!stripped) continue;
    return {json_schema::seq_expr({lower_member_key(lowerer, "", name, opening), grammar_expr_clone(*stripped)}),
            json_schema::seq_expr({lower_member_key(lowerer, ", ", name, opening), std::move(*stripped)})};
  }
  return {json_schema::seq_expr({lower_literal_key(lowerer, "", name), grammar_expr_clone(value)}),
          json_schema::seq_expr({lower_literal_key(lowerer, ", ", name), std::move(value)})};
}

}  // namespace

// Walks backwards so that `next_required` is the nearest required member at or after `p`. Each `p`
// adds the members from itself up to that one, or up to the last if none is required. Three
// optional members give 1 + 2 + 3 = 6; with the middle one required it is 1 + 1 + 2 = 4. An empty
// list gives 0, and `n - 1` is then never evaluated.
std::uint64_t member_path_count(const std::vector<ObjectMember>& members) {
  const std::size_t n = members.size();
  std::uint64_t paths = 0;
  std::size_t next_required = n;
  for (std::size_t p = n; p-- > 0;) {
    if (members[p].required) next_required = p;
    paths += (next_required == n ? n - 1 : next_required) - p + 1;
  }
  return paths;
}

// The limit itself still passes. With optional members only, n of them make n(n+1)/2 paths, so 706
// members (249571) are accepted and 707 (250278) throw.
void check_member_path_limit(std::uint64_t paths) {
  if (paths <= MAX_OBJECT_MEMBER_PATHS) return;
  throw ConstraintError::grammar_parse("object lowering needs " + std::to_string(paths) +
                                       " member paths, above the limit MAX_OBJECT_MEMBER_PATHS of " +
                                       std::to_string(MAX_OBJECT_MEMBER_PATHS));
}

// 4096 properties pass and 4097 throw.
void check_member_count_limit(std::uint64_t members) {
  if (members <= MAX_OBJECT_MEMBERS) return;
  throw ConstraintError::grammar_parse("object has " + std::to_string(members) +
                                       " properties, above the limit MAX_OBJECT_MEMBERS of " +
                                       std::to_string(MAX_OBJECT_MEMBERS));
}

Schema typed_pattern_schema(const Schema& current, const Schema& pattern_schema) {
  if (current.is_node() && pattern_schema.is_node()) {
    const SchemaNode& node = *current.node;
    const SchemaNode& pattern = *pattern_schema.node;
    const bool numeric = node.types && node.types->size() == 1 &&
                         (node.types->front() == JsonType::Number || node.types->front() == JsonType::Integer);
    // A pattern of {minimum: 0} over a property of type integer becomes {type: integer, minimum:
    // 0}. The join admits the same values, since the property already excludes non-numbers. A
    // pattern with a type or other keywords of its own is returned unchanged.
    if (numeric && !pattern.types && pattern.number_spec && no_combinators(pattern) && !pattern.object_spec &&
        !pattern.array_spec && !pattern.string_spec) {
      SchemaNode typed = pattern;
      typed.types = std::vector<JsonType>{node.types->front()};
      return schema_with_node(pattern_schema.location, std::move(typed));
    }
  }
  return pattern_schema;
}

std::optional<ObjectMember> lower_property(SchemaLowerer& lowerer, const std::pair<std::string, Schema>& property,
                                           bool required, const ObjectSpec& spec,
                                           const std::set<std::string>* at_least_one_names,
                                           const ExclusiveGroup* exclusive, PropertyCountFlags flags) {
  if (flags.only_required && !required) return std::nullopt;
  ObjectMember member;
  member.name = property.first;
  member.required = required;
  // With a set of names, membership alone decides, even for a required member. With a null pointer
  // the flag decides, and then only for optional members. The exclusive group below follows the
  // same rule.
  member.in_at_least_one_set =
      at_least_one_names ? at_least_one_names->contains(property.first) : !required && flags.at_least_one_optional;
  member.in_exclusive_set = exclusive ? exclusive->names.contains(property.first) : !required && flags.at_most_one_optional;
  Schema schema = effective_schema(lowerer, property, spec);
  std::optional<Forms> forms;
  if (takes_string_route(schema)) forms = string_route(lowerer, property.first, *schema.node);
  // Also reached when `string_route` was tried and gave nothing, so a member has both forms from
  // here on.
  if (!forms) forms = generic_route(lowerer, property.first, schema);
  member.first_form = std::move(forms->first);
  member.rest_form = std::move(forms->rest);
  return member;
}

}  // namespace quarvel::import::json_schema
