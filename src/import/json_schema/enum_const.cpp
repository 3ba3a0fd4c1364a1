/*
 * Turns the fixed values of `const` and `enum` into grammar expressions for their JSON texts. Both
 * entry points first check the values against the node's other keywords; `lower_const` then writes
 * its one value, while `lower_enum` tries the large terminal, then the shared quote, then one
 * alternative per value. `value_literal_expr` does the writing and recurses through the array and
 * object helpers until it reaches scalars. The filtered list holds pointers into the node, so the
 * node must stay alive and unchanged while they are used.
 */
#include "import/json_schema/enum_const.hpp"

#include <algorithm>

#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "import/json_schema/value_validation.hpp"
#include "platform/errors.hpp"
#include "platform/regex/escape.hpp"

namespace quarvel::import::json_schema {
namespace {

// An empty array gives just the two brackets. Items may be arrays or objects themselves, as each
// goes back through `value_literal_expr`.
GrammarExpr array_literal_expr(const SchemaLowerer& lowerer, const JsonValue& array) {
  std::vector<GrammarExpr> parts;
  parts.push_back(literal_expr("["));
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i > 0) parts.push_back(item_separator_expr());
    parts.push_back(value_literal_expr(lowerer, array[i]));
  }
  parts.push_back(literal_expr("]"));
  return json_schema::seq_expr(std::move(parts));
}

GrammarExpr object_literal_expr(const SchemaLowerer& lowerer, const JsonValue& object) {
  std::vector<GrammarExpr> parts;
  parts.push_back(literal_expr("{"));
  bool first = true;
  for (const auto& [name, member] : object.items()) {
    if (!first) parts.push_back(item_separator_expr());
    first = false;
    // No colon is added here, so the key expression has to bring it along.
    parts.push_back(lower_literal_key(lowerer, "", name));
    parts.push_back(value_literal_expr(lowerer, member));
  }
  parts.push_back(literal_expr("}"));
  return json_schema::seq_expr(std::move(parts));
}

// True for an empty list as well, so callers have to deal with that case by count.
bool all_strings(const std::vector<const JsonValue*>& values) {
  return std::all_of(values.begin(), values.end(), [](const JsonValue* value) { return value->is_string(); });
}

// Lengths and `format` may be present, since the values were filtered by them beforehand; a
// `pattern` rules the node out. A `types` list of string and null does too, even if only strings
// are left.
bool plain_string_node(const SchemaNode& node) {
  const bool string_types_only =
      !node.types || (node.types->size() == 1 && node.types->front() == JsonType::String);
  return !node.const_value && node.any_of.empty() && node.one_of.empty() && node.all_of.empty() &&
         !node.object_spec && !node.array_spec && !node.number_spec && string_types_only &&
         !(node.string_spec && node.string_spec->pattern);
}

GrammarExpr large_string_enum_terminal(SchemaLowerer& lowerer, const std::vector<std::string>& texts) {
  const std::string name = fresh_name(lowerer, "json_literal_string_enum");
  // The mode is set around the registration, so that this terminal is added as a literal-class
  // one.
  with_terminal_mode(lowerer, TERMINAL_MODE_LITERAL,
                     [&] { add_terminal(lowerer, name, grammar::regex_expr(string_enum_regex(texts))); });
  return ref_expr(name);
}

}  // namespace

GrammarExpr value_literal_expr(const SchemaLowerer& lowerer, const JsonValue& value) {
  if (value.is_null()) return literal_expr("null");
  if (value.is_boolean()) return literal_expr(value.get<bool>() ? "true" : "false");
  if (value.is_number()) return literal_expr(value.dump());
  if (value.is_string()) {
    return string_literal_expr(lowerer.options.literal_value_merge_open, lowerer.options.literal_value_merge_close,
                               value.get_ref<const std::string&>());
  }
  if (value.is_array()) return array_literal_expr(lowerer, value);
  if (value.is_object()) return object_literal_expr(lowerer, value);
  internal_stop("a JSON value of no known kind");
}

// The node must have a `const`, which is read without a check; `lower_enum` likewise needs `enum`.
GrammarExpr lower_const(SchemaLowerer& lowerer, const SchemaNode& node) {
  if (!const_satisfies_node(lowerer, *node.const_value, node)) return json_schema::choice_expr({});
  return value_literal_expr(lowerer, *node.const_value);
}

std::vector<const JsonValue*> filter_enum_values(const SchemaLowerer& lowerer, const SchemaNode& node) {
  std::vector<const JsonValue*> kept;
  // One state for the whole list: its patterns are compiled once, and the
  // work bound covers the list.
  ValueCheckState state;
  for (const JsonValue& value : *node.enum_values) {
    if (value_satisfies_node(lowerer, value, node, state, false)) kept.push_back(&value);
  }
  return kept;
}

std::optional<std::vector<std::string>> large_string_enum_texts(const SchemaNode& node,
                                                                const std::vector<const JsonValue*>& kept) {
  if (!plain_string_node(node) || !all_strings(kept)) return std::nullopt;
  // The kept values have passed the node's string constraints already, so
  // none of them is skipped here.
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  for (const JsonValue* value : kept) {
    texts.push_back(json_string_text(value->get_ref<const std::string&>()));
    bytes += texts.back().size();
  }
  // Either limit is enough. Ten texts of 120 bytes make 1200 bytes and qualify; 63 texts of 10
  // bytes make 630 and do not. The bytes are those of the JSON texts, quotes and escapes included.
  // An empty list stays below both limits and gets no terminal.
  if (texts.size() < LARGE_STRING_ENUM_MIN_COUNT && bytes < LARGE_STRING_ENUM_MIN_BYTES) return std::nullopt;
  return texts;
}

// The texts are escaped so that a dot or bracket in a value matches only itself. An empty list
// would give a group that matches the empty text, but `large_string_enum_texts` never returns one.
std::string string_enum_regex(const std::vector<std::string>& texts) {
  std::string regex = "(?:";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) regex += '|';
    regex += platform::regex::escape_meta(texts[i]);
  }
  regex += ')';
  return regex;
}

std::optional<GrammarExpr> shared_quote_string_enum(const std::vector<const JsonValue*>& kept) {
  if (kept.size() < 2 || !all_strings(kept)) return std::nullopt;
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(kept.size());
  for (const JsonValue* value : kept) {
    // Only the opening quote is cut, so each alternative still ends the string itself. The value
    // ab leaves ab and a closing quote; the empty string leaves the closing quote alone.
    alternatives.push_back(literal_expr(json_string_text(value->get_ref<const std::string&>()).substr(1)));
  }
  return json_schema::seq_expr({literal_expr("\""), json_schema::choice_expr(std::move(alternatives))});
}

GrammarExpr lower_enum(SchemaLowerer& lowerer, const SchemaNode& node) {
  const std::vector<const JsonValue*> kept = filter_enum_values(lowerer, node);
  // The large form must be tried first, since the shared quote form would accept the same list of
  // strings.
  if (auto texts = large_string_enum_texts(node, kept)) return large_string_enum_terminal(lowerer, *texts);
  if (auto shared = shared_quote_string_enum(kept)) return std::move(*shared);
  // Reached with mixed kinds, with fewer than two strings, or with nothing kept, which gives the
  // empty alternation.
  std::vector<GrammarExpr> alternatives;
  alternatives.reserve(kept.size());
  for (const JsonValue* value : kept) alternatives.push_back(value_literal_expr(lowerer, *value));
  return json_schema::choice_expr(std::move(alternatives));
}

}  // namespace quarvel::import::json_schema
