/*
 * Registers the named terminals and rules for generic JSON values that lowered schemas refer to,
 * and separately finds the places where a rule repeats a terminal many times.
 * `add_base_json_grammar` builds upward from string characters to whole strings, separators and
 * scalars, and then to `json_array`, `json_object` and `json_value`, which refer to each other by
 * name and so form the recursion. Its switches change which texts and which extra terminals are
 * registered. `collect_repeated_terminal_sites` only reads a rule body and appends what it finds
 * to the caller's list.
 */
#include "import/json_schema/base_grammar.hpp"

#include "grammar/expr_nfa.hpp"
#include "import/json_schema/object/expr_builders.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::RepeatQuantifier;

// Everything up to the one double quote of the character texts.
constexpr const char* STRING_CHAR_HEAD =
    R"re((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|[\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}|\\[)re";

// The head stops inside an open character class within an open group, so `tail` must finish the
// class and then close the group; the quote added here becomes a member of that class. Unescaped
// quotes, backslashes and control bytes below 0x20 are absent from the head's ranges, as are the
// UTF-8 forms of surrogates.
std::string string_char_text(const char* tail) { return std::string(STRING_CHAR_HEAD) + "\"" + tail; }

// Exactly one space follows the punctuation, so `[1,2]` without it does not match.
GrammarExpr separator_regex(char punctuation) { return grammar::regex_expr(std::string("(?:") + punctuation + " )"); }

GrammarExpr json_object_member(const std::string& key_terminal) {
  return grammar::seq_expr({ref_expr(key_terminal), ref_expr("JSON_KEY_SEPARATOR"), ref_expr("json_value")});
}

// open (item (", " item)*)? close
GrammarExpr separated_items(const char* open, GrammarExpr item, const char* close) {
  // The item appears twice in the result, so the clone must be taken before the original is moved.
  GrammarExpr again = grammar::grammar_expr_clone(item);
  GrammarExpr rest =
      grammar::repeat_expr(RepeatQuantifier::zero_or_more(), grammar::seq_expr({item_separator_expr(), std::move(again)}));
  GrammarExpr items = grammar::repeat_expr(RepeatQuantifier::optional(), grammar::seq_expr({std::move(item), std::move(rest)}));
  return grammar::seq_expr({literal_expr(open), std::move(items), literal_expr(close)});
}

// Counts repeats with no upper limit or one of at least 10: {0,10} and {5,} count, {0,9} and an
// optional do not.
bool repetition_counts(const RepeatQuantifier& q) {
  switch (q.kind) {
    case RepeatQuantifier::Kind::ZeroOrMore:
    case RepeatQuantifier::Kind::OneOrMore: return true;
    case RepeatQuantifier::Kind::Optional: return false;
    case RepeatQuantifier::Kind::Counted: return !q.max || *q.max >= 10;
  }
  return false;
}

// Only a body that is itself a reference to a terminal, groups aside, gives a site; a sequence
// that merely contains one does not.
void record_site(const std::string& rule, const RepeatQuantifier& q, const GrammarExpr& body,
                 const TerminalNameSet& terminals, std::vector<RepeatedTerminalSite>& out) {
  if (!repetition_counts(q)) return;
  const auto* ref = grammar::strip_groups(body).as<GrammarExpr::Ref>();
  if (ref && terminals.contains(ref->name)) out.push_back({q, rule, ref->name});
}

}  // namespace

const std::string& plain_string_char_regex() {
  static const std::string text = string_char_text(R"re(/\\bfnrt]|\\u[0-9A-Fa-f]{4}))re");
  return text;
}
const std::string& compat_string_char_regex() {
  static const std::string text = string_char_text(R"re(\\bfnrt]|\\u00(?:[01][0-9A-Fa-f]|7[Ff])))re");
  return text;
}
const std::string& additional_key_string_char_regex() {
  static const std::string text = string_char_text(R"re(/\\bfnrt]|\\u(?:[0-9A-Fa-f]{0,3})?$))re");
  return text;
}

GrammarExpr quoted_char_repeat(const std::string& char_terminal) {
  return grammar::seq_expr({literal_expr("\""), grammar::repeat_expr(RepeatQuantifier::zero_or_more(), ref_expr(char_terminal)),
                            literal_expr("\"")});
}

void add_base_json_grammar(SchemaLowerer& lowerer, BaseGrammarSwitches switches) {
  const bool compat = switches.pellucidor_compat;
  const bool split = switches.split_literal_terminals;
  // Adds a terminal under the literal mode for that one call, so neighbouring terminals keep the
  // caller's mode.
  auto add_literal_terminal = [&](const std::string& name, GrammarExpr body) {
    with_terminal_mode(lowerer, TERMINAL_MODE_LITERAL, [&] { add_terminal(lowerer, name, std::move(body)); });
  };
  // The name is the same in both modes and only the text differs, so everything built on it, such
  // as `JSON_STRING`, follows the switch.
  add_internal_terminal(lowerer, "JSON_STRING_CHAR",
                        grammar::regex_expr(compat ? compat_string_char_regex() : plain_string_char_regex()));
  if (split) add_literal_terminal("JSON_QUOTE", literal_expr("\""));
  add_terminal(lowerer, "JSON_STRING", quoted_char_repeat("JSON_STRING_CHAR"));
  if (compat) {
    add_internal_terminal(lowerer, "JSON_KEY_STRING_CHAR", grammar::regex_expr(compat_string_char_regex()));
    add_terminal(lowerer, "JSON_KEY_STRING", quoted_char_repeat("JSON_KEY_STRING_CHAR"));
    add_internal_terminal(lowerer, "JSON_ADDITIONAL_KEY_STRING_CHAR",
                          grammar::regex_expr(additional_key_string_char_regex()));
    add_terminal(lowerer, "JSON_ADDITIONAL_KEY_STRING",
                 grammar::regex_expr("\"(?:" + plain_string_char_regex() + ")*\""));
  }
  add_literal_terminal("JSON_ITEM_SEPARATOR", separator_regex(','));
  add_literal_terminal("JSON_KEY_SEPARATOR", separator_regex(':'));
  // Holds a key's closing quote together with the separator; like `JSON_QUOTE` it exists only when
  // `split` is on, so references to either need that switch.
  if (split) add_literal_terminal("JSON_KEY_SUFFIX", literal_expr("\": "));
  // Leading zeros are refused: `0` and `-0` match, `01` does not.
  add_terminal(lowerer, "JSON_INTEGER", grammar::regex_expr("-?(0|[1-9][0-9]*)"));
  add_terminal(lowerer, "JSON_NUMBER", grammar::regex_expr(R"re(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)re"));
  add_literal_terminal("JSON_BOOL", json_schema::choice_expr({literal_expr("true"), literal_expr("false")}));
  add_literal_terminal("JSON_NULL", literal_expr("null"));
  add_rule(lowerer, "json_array", separated_items("[", ref_expr("json_value"), "]"));
  add_rule(lowerer, "json_object",
           separated_items("{", json_object_member(compat ? "JSON_KEY_STRING" : "JSON_STRING"), "}"));
  // `JSON_INTEGER` is not listed, since each integer text is also a `JSON_NUMBER`.
  add_rule(lowerer, "json_value",
           json_schema::choice_expr({ref_expr("JSON_NULL"), ref_expr("JSON_BOOL"), ref_expr("JSON_NUMBER"), ref_expr("JSON_STRING"),
                        ref_expr("json_array"), ref_expr("json_object")}));
}

// References are not followed into other rules, so recursive grammars cannot make this loop; call
// it once per rule to cover a grammar.
void collect_repeated_terminal_sites(const std::string& rule, const GrammarExpr& body,
                                     const TerminalNameSet& terminals, std::vector<RepeatedTerminalSite>& out) {
  auto walk = [&](const GrammarExpr& child) { collect_repeated_terminal_sites(rule, child, terminals, out); };
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GrammarExpr::Group>) {
          walk(*node.inner);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Seq>) {
          for (const auto& item : node.items) walk(item);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Choice>) {
          for (const auto& alt : node.alternatives) walk(alt);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Subtract> || std::is_same_v<T, GrammarExpr::Intersect>) {
          walk(*node.left);
          walk(*node.right);
        } else if constexpr (std::is_same_v<T, GrammarExpr::ExprNFA>) {
          for (const auto& symbol : node.nfa->symbols) walk(symbol);
        } else if constexpr (std::is_same_v<T, GrammarExpr::Repeat>) {
          // Recorded before descending, so an outer repeat comes ahead of those nested in it.
          record_site(rule, node.quantifier, *node.inner, terminals, out);
          walk(*node.inner);
        } else if constexpr (std::is_same_v<T, GrammarExpr::SeparatedSequence>) {
          walk(*node.separator);
          for (const auto& item : node.items) {
            // An item without a quantifier occurs once and gives no site itself, but repeats
            // inside it are still found.
            if (item.quantifier) record_site(rule, *item.quantifier, item.expr, terminals, out);
            walk(item.expr);
          }
        }
      },
      body.node);
}

}  // namespace quarvel::import::json_schema
