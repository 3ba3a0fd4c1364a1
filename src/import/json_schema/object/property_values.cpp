/*
 * Lowers an object member whose value is a string or null, key and value together. When literal
 * terminals are split, key and value remain separate items of a sequence. Otherwise the two are
 * fused where possible, either as one regex or as a pattern terminal whose body has the key text
 * pushed into the value expression.
 */
#include "import/json_schema/object/property_values.hpp"

#include "import/json_schema/base_grammar.hpp"
#include "import/json_schema/format.hpp"
#include "import/json_schema/json_value.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/options.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/regex/escape.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

using platform::regex::escape_meta;

// The folded member for P "" or ", " and a value regex; other prefixes stay
// a literal in front.
GrammarExpr folded_member(std::string_view prefix, std::string_view name, const std::string& value_regex) {
  // The name is quoted as JSON first and escaped for the regex afterwards, so a dot in a name
  // matches only a dot. `value_regex` is inserted as it is and must already be valid regex text.
  std::string key = escape_meta(json_string_text(name)) + ": " + value_regex;
  if (prefix.empty()) return grammar::regex_expr(std::move(key));
  // Comma and space have no special meaning in a regex, so this prefix needs no escaping.
  if (prefix == ", ") return grammar::regex_expr(", " + key);
  return json_schema::seq_expr({literal_expr(std::string(prefix)), grammar::regex_expr(std::move(key))});
}

bool folded_format(const std::optional<std::string>& format) {
  return format && (*format == "date" || *format == "date-time" || recognized_format_regex(format));
}

}  // namespace

GrammarExpr lower_any_string_property(SchemaLowerer& lowerer, std::string_view prefix, std::string_view name) {
  if (platform::split_literal_terminals_enabled()) {
    return json_schema::seq_expr({lower_literal_key(lowerer, prefix, name), ref_expr("JSON_STRING")});
  }
  const std::string& chars = pellucidor_compat_enabled() ? compat_string_char_regex() : plain_string_char_regex();
  return folded_member(prefix, name, "\"(?:" + chars + ")*\"");
}

GrammarExpr lower_null_property(SchemaLowerer& lowerer, std::string_view prefix, std::string_view name) {
  if (platform::split_literal_terminals_enabled()) {
    return json_schema::seq_expr({lower_literal_key(lowerer, prefix, name), literal_expr("null")});
  }
  return folded_member(prefix, name, escape_meta("null"));
}

GrammarExpr lower_string_property_value(SchemaLowerer& lowerer, std::string_view prefix, std::string_view name,
                                        const StringSpec& spec) {
  // A string limited only by length, or with a format not recognized above, also keeps its key
  // separate.
  if (platform::split_literal_terminals_enabled() || (!spec.pattern && !folded_format(spec.format))) {
    return json_schema::seq_expr({lower_literal_key(lowerer, prefix, name), lower_string_schema(lowerer, spec)});
  }
  GrammarExpr value = lower_string_schema(lowerer, spec);
  std::string text = std::string(prefix) + json_string_text(name) + ": ";
  GrammarExpr body = prepend_literal_expr(text, std::move(value));
  std::string terminal = fresh_name(lowerer, spec.max_length ? "json_property_string_value_bounded" : "json_property_string_value");
  // The partition key carries the string constraints but not the member name, so members with
  // equal constraints get equal keys.
  add_pattern_terminal(lowerer, terminal, std::move(body),
                       PatternPartitionKey{spec.min_length, spec.max_length, spec.pattern, spec.format});
  return ref_expr(terminal);
}

// Puts `text` in front of everything `expr` matches, merging it into a leading literal where there
// is one. It consumes `expr` and may reuse its nodes.
GrammarExpr prepend_literal_expr(std::string_view text, GrammarExpr expr) {
  if (text.empty()) return expr;
  if (auto* literal = expr.as<GrammarExpr::Literal>()) return literal_expr(std::string(text) + literal->bytes);
  if (auto* seq = expr.as<GrammarExpr::Seq>()) {
    // An empty sequence matches the empty text, so only the literal is left.
    if (seq->items.empty()) return literal_expr(std::string(text));
    if (auto* head = seq->items.front().as<GrammarExpr::Literal>()) {
      seq->items.front() = literal_expr(std::string(text) + head->bytes);
      if (seq->items.size() == 1) return std::move(seq->items.front());
      return expr;
    }
    seq->items.insert(seq->items.begin(), literal_expr(std::string(text)));
    return expr;
  }
  if (auto* both = expr.as<GrammarExpr::Intersect>()) {
    // Both sides describe the whole text, so each needs the prefix; added to one side only, the
    // two could no longer agree on the same string.
    return grammar::intersect_expr(prepend_literal_expr(text, std::move(*both->left)),
                                   prepend_literal_expr(text, std::move(*both->right)));
  }
  if (auto* regex = expr.as<GrammarExpr::Regex>()) {
    // The groups keep an alternation in the value from splitting the prefix off: a|b after k must
    // read (?:k)(?:a|b), not ka|b.
    return grammar::regex_expr("(?:" + escape_meta(text) + ")(?:" + regex->text + ")");
  }
  return grammar::seq_expr({literal_expr(std::string(text)), std::move(expr)});
}

}  // namespace quarvel::import::json_schema
