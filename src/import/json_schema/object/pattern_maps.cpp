/*
 * Lowers dictionary-like objects, whose keys all follow one pattern, into a pair rule and a body
 * that counts pairs. The value expression is settled before this code names its first rule, so a
 * value that cannot be lowered here ends the attempt early. The property counts then select the
 * form of the body: a recursive list when there is no maximum, counted repetition when there is
 * one.
 */
#include "import/json_schema/object/pattern_maps.hpp"

#include "import/json_schema/combinators/discriminators.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/object/key_grammars.hpp"
#include "import/json_schema/object/object_variants.hpp"
#include "import/json_schema/options.hpp"

namespace quarvel::import::json_schema {
namespace {

// The checks on the other keywords matter because only the `anyOf` branches are passed on; a
// sibling type or constraint would be lost.
bool pattern_map_value(const Schema& schema) {
  if (!schema.is_node()) return false;
  const SchemaNode& node = *schema.node;
  return node.any_of.size() >= 2 && node.one_of.empty() && node.all_of.empty() && !node.const_value &&
         !node.enum_values && !node.types && !node.object_spec && !node.array_spec && !node.string_spec &&
         !node.number_spec;
}

bool pattern_map_shape(const ObjectSpec& spec) {
  return spec.required_set.empty() && spec.required.empty() && spec.properties.empty() &&
         spec.pattern_properties.size() == 1 && spec.additional_properties.kind == AdditionalPropertiesKind::Forbidden &&
         pattern_map_value(spec.pattern_properties.front().second);
}

GrammarExpr separated_pair(const std::string& pair) { return json_schema::seq_expr({item_separator_expr(), ref_expr(pair)}); }

}  // namespace

std::optional<GrammarExpr> lower_pattern_map(SchemaLowerer& lowerer, const ObjectSpec& spec) {
  if (!pattern_map_shape(spec)) return std::nullopt;
  const auto& [pattern, value_schema] = spec.pattern_properties.front();
  const std::vector<Schema>& branches = value_schema.node->any_of;
  std::optional<GrammarExpr> value;
  // The branches are not lowered at all in this case; the shared object rule stands for the value.
  if (pure_object_branches(branches) && !pellucidor_compat_enabled()) {
    value = ref_expr("json_object");
  } else {
    value = lower_object_anyof_discriminated(lowerer, branches);
    if (!value) return std::nullopt;
  }
  GrammarExpr key = lower_pattern_property_keys(lowerer, pattern, {});
  const std::string pair = fresh_name(lowerer, "json_pattern_map_pair");
  add_rule(lowerer, pair, grammar::seq_expr({std::move(key), std::move(*value)}));
  const std::uint64_t m = spec.min_properties;
  GrammarExpr body;
  if (!spec.max_properties) {
    const std::string list = fresh_name(lowerer, "json_pattern_map_list");
    // A single pair is the base case, so the list never matches the empty text and a minimum of 0
    // needs its own empty alternative.
    add_rule(lowerer, list,
             json_schema::choice_expr(
                 {ref_expr(pair), grammar::seq_expr({ref_expr(list), item_separator_expr(), ref_expr(pair)})}));
    if (m == 0) {
      body = json_schema::choice_expr({grammar::epsilon_expr(), ref_expr(list)});
    } else if (m == 1) {
      body = ref_expr(list);
    } else {
      // The list reads one pair or more: m - 1 pairs in front of it make the
      // minimum hold.
      GrammarExpr lead = grammar::seq_expr({ref_expr(pair), item_separator_expr()});
      // With a minimum of 3 this reads two pairs, each with its separator, and then the list,
      // which adds at least the third.
      body = grammar::seq_expr({grammar::repeat_expr(grammar::RepeatQuantifier::counted(m - 1, m - 1), std::move(lead)),
                                ref_expr(list)});
    }
  } else {
    const std::uint64_t max = *spec.max_properties;
    // Tested before the counted forms, which rely on the maximum being no smaller than the
    // minimum.
    if (max < m) return grammar::choice_expr({});
    // The counts are unsigned, so `max - 1` below would wrap around for a maximum of 0.
    if (max == 0) {
      body = grammar::epsilon_expr();
    } else if (m == 0) {
      // A maximum of 3 gives an optional group of one pair and 0 to 2 separated pairs, so the
      // empty object is accepted too.
      body = grammar::repeat_expr(
          grammar::RepeatQuantifier::optional(),
          json_schema::seq_expr({ref_expr(pair), grammar::repeat_expr(grammar::RepeatQuantifier::counted(0, max - 1),
                                                                      separated_pair(pair))}));
    } else {
      // The first pair stands outside the repetition and both bounds drop by one: 2 to 4
      // properties become one pair and 1 to 3 separated ones. The minimum is at least 1 here.
      body = json_schema::seq_expr(
          {ref_expr(pair), grammar::repeat_expr(grammar::RepeatQuantifier::counted(m - 1, max - 1), separated_pair(pair))});
    }
  }
  const std::string name = fresh_name(lowerer, "json_pattern_map_body");
  add_rule(lowerer, name, std::move(body));
  return grammar::seq_expr({literal_expr("{"), ref_expr(name), literal_expr("}")});
}

}  // namespace quarvel::import::json_schema
