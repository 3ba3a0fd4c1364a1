/*
 * Walks a parsed pattern tree and builds a grammar expression for the inside of a JSON string,
 * without the quotes. The entry points first take the anchors off each top-level branch and return
 * them as flags, then the recursive translation handles what remains. An empty optional from any
 * node travels up through the whole recursion and abandons the expression. Character classes end
 * in named terminals kept in the lowerer's rule list, which is the state shared between patterns.
 */
#include "import/json_schema/pattern_expr.hpp"

#include <algorithm>

#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/options.hpp"
#include "import/json_schema/pattern_translation.hpp"
#include "import/json_schema/string.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

namespace regex = platform::regex;
using grammar::RepeatQuantifier;
using regex::CharClass;
using regex::Node;
using regex::NodeKind;

constexpr char32_t NON_DIGIT_PROBES[] = {'A', '_', '-', 0x03C0, 0x4E2D, 0x1F600};

bool has(const CharClass& cls, char32_t c) { return regex::class_contains(cls, static_cast<std::uint32_t>(c)); }
template <std::size_t N>
bool has_all(const CharClass& cls, const char32_t (&set)[N]) {
  return std::all_of(std::begin(set), std::end(set), [&](char32_t c) { return has(cls, c); });
}
template <std::size_t N>
bool has_none(const CharClass& cls, const char32_t (&set)[N]) {
  return std::none_of(std::begin(set), std::end(set), [&](char32_t c) { return has(cls, c); });
}

// The lookup is by name in the lowerer's rules, so a terminal is shared within one lowerer and not
// across several.
bool rule_exists(const SchemaLowerer& lowerer, const std::string& name) {
  return std::any_of(lowerer.rules.begin(), lowerer.rules.end(), [&](const NamedRule& r) { return r.name == name; });
}

// The body runs only when the name is not yet taken. A name must therefore stand for one fixed
// body, since a second body under the same name would be silently ignored.
template <typename Body>
GrammarExpr shared_terminal(SchemaLowerer& lowerer, const std::string& name, Body&& body) {
  if (!rule_exists(lowerer, name)) {
    GrammarExpr made = body();
    // The body is built before the mode switch, so the pattern mode covers just the adding of this
    // terminal.
    with_terminal_mode(lowerer, TERMINAL_MODE_PATTERN, [&] { add_terminal(lowerer, name, std::move(made)); });
  }
  return ref_expr(name);
}

std::optional<GrammarExpr> class_expr(SchemaLowerer& lowerer, const CharClass& cls) {
  if (is_unicode_digit_class(cls)) return pattern_digit_char_terminal(lowerer);
  if (!cls.bytes && !has(cls, '0') && !has(cls, '1') && !has(cls, '9') && has_all(cls, NON_DIGIT_PROBES)) {
    // Subtracting from the general string character keeps the result within what JSON_STRING_CHAR
    // accepts.
    return grammar::subtract_expr(ref_expr("JSON_STRING_CHAR"), pattern_digit_char_terminal(lowerer));
  }
  if (!cls.bytes && has_all(cls, PATTERN_WHITESPACE_CODE_POINTS) && has_none(cls, NON_WHITESPACE_SAMPLES)) return pattern_whitespace_char_terminal(lowerer);
  if (is_non_whitespace_class(cls)) return pattern_non_whitespace_char_terminal(lowerer);
  // The shorthand shapes are tested above this line because they are shared in both modes; what is
  // left needs compatibility to go on.
  if (!pellucidor_compat_enabled()) return std::nullopt;
  if (is_pattern_dot_class(cls)) return pattern_class_terminal(lowerer);
  std::string text = translate_pattern_class(cls, PATTERN_MODE_VALUE, false);
  // This text is a class that matches no character, so no terminal is made for it.
  if (text == "[^\\s\\S]") return std::nullopt;
  return grammar::regex_expr(std::move(text));
}

// Picks the plainest quantifier for the bounds: {0,0} gives the empty expression, {0,1} an
// optional, {2,5} a counted repeat. An open upper bound with a minimum above one needs two items,
// so {3,} becomes exactly three followed by zero or more.
GrammarExpr repeated(const Node& node, GrammarExpr e) {
  const std::uint32_t m = node.min;
  if (!node.max) {
    if (m == 0) return grammar::repeat_expr(RepeatQuantifier::zero_or_more(), std::move(e));
    if (m == 1) return grammar::repeat_expr(RepeatQuantifier::one_or_more(), std::move(e));
    std::vector<GrammarExpr> items;
    // The expression is used twice, so the first use takes a clone and the second may move the
    // original.
    items.push_back(grammar::repeat_expr(RepeatQuantifier::counted(m, m), grammar::grammar_expr_clone(e)));
    items.push_back(grammar::repeat_expr(RepeatQuantifier::zero_or_more(), std::move(e)));
    return json_schema::seq_expr(std::move(items));
  }
  if (m == 0 && *node.max == 0) return grammar::epsilon_expr();
  if (m == 0 && *node.max == 1) return grammar::repeat_expr(RepeatQuantifier::optional(), std::move(e));
  return grammar::repeat_expr(RepeatQuantifier::counted(m, *node.max), std::move(e));
}

// Stops at the first item that cannot be expressed. Shared terminals added for earlier items stay
// in the lowerer, where later patterns can reuse them.
std::optional<std::vector<GrammarExpr>> item_exprs(SchemaLowerer& lowerer, const std::vector<Node>& items) {
  std::vector<GrammarExpr> out;
  for (const Node& item : items) {
    auto e = translate_pattern_node_expr(lowerer, item);
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

std::string char_escape_regex_text(char32_t ch) { return json_char_alternatives_text(ch); }

std::optional<GrammarExpr> translate_pattern_node_expr(SchemaLowerer& lowerer, const Node& node) {
  switch (node.kind) {
    case NodeKind::Empty: return grammar::epsilon_expr();
    case NodeKind::Literal: {
      std::vector<GrammarExpr> chars;
      // Each decoded character becomes its own expression, so that every one can appear in its own
      // JSON written forms: "ab" gives a sequence of two.
      for (char32_t ch : decode_pattern_literal(node.literal)) chars.push_back(json_unicode_escape_expr(ch));
      return json_schema::seq_expr(std::move(chars));
    }
    case NodeKind::Look:
      // As in the text translation: an anchor left inside a branch is refused.
      fail_pattern("unsupported zero-width assertion in string pattern: " + std::string(regex::look_kind_name(node.look)));
    case NodeKind::Repetition: {
      auto e = translate_pattern_node_expr(lowerer, node.children.front());
      if (!e) return std::nullopt;
      return repeated(node, std::move(*e));
    }
    // Grouping has no meaning for matching a whole string, so the capture gives way to its
    // content.
    case NodeKind::Capture: return translate_pattern_node_expr(lowerer, node.children.front());
    case NodeKind::Concatenation: {
      auto items = item_exprs(lowerer, node.children);
      if (!items) return std::nullopt;
      return json_schema::seq_expr(std::move(*items));
    }
    case NodeKind::Alternation: {
      auto items = item_exprs(lowerer, node.children);
      if (!items) return std::nullopt;
      return json_schema::choice_expr(std::move(*items));
    }
    case NodeKind::Class: return class_expr(lowerer, node.char_class);
  }
  internal_stop("unknown pattern node kind");
}

std::optional<PatternExprPart> pattern_to_grammar_expr(SchemaLowerer& lowerer, Node tree) {
  // Anchors have to come off before the translation, which fails on any zero-width assertion it
  // meets. For ^ab$ the body is ab and both flags are set.
  AnchorResult anchors = normalize_pattern_anchors(std::move(tree));
  auto e = translate_pattern_node_expr(lowerer, anchors.tree);
  if (!e) return std::nullopt;
  return PatternExprPart{std::move(*e), anchors.anchored_start, anchors.anchored_end};
}

std::optional<std::vector<PatternExprPart>> pattern_expr_alternatives(SchemaLowerer& lowerer, const Node& tree) {
  // Outer captures are peeled off by pointer, without copying the tree, so (^a|b$) still splits
  // into a part anchored at the start and one anchored at the end.
  const Node* node = &tree;
  while (node->kind == NodeKind::Capture) node = &node->children.front();
  std::vector<PatternExprPart> parts;
  if (node->kind != NodeKind::Alternation) {
    auto part = pattern_to_grammar_expr(lowerer, *node);
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
    return parts;
  }
  // Each branch keeps its own anchor flags, which is why the alternation is not translated as one
  // expression here.
  for (const Node& branch : node->children) {
    auto part = pattern_to_grammar_expr(lowerer, branch);
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
  }
  return parts;
}

// Covers the ASCII digits only. The non-digit expression subtracts this terminal, so widening it
// would narrow that one.
GrammarExpr pattern_digit_char_terminal(SchemaLowerer& lowerer) {
  return shared_terminal(lowerer, "JSON_STRING_PATTERN_DIGIT_CHAR", [] { return grammar::regex_expr("[0-9]"); });
}

GrammarExpr pattern_whitespace_char_terminal(SchemaLowerer& lowerer) {
  return shared_terminal(lowerer, "JSON_STRING_PATTERN_WHITESPACE_CHAR", [] {
    std::vector<GrammarExpr> alternatives;
    // Each whitespace character contributes all its written JSON forms, not just the raw
    // character.
    for (char32_t ch : PATTERN_WHITESPACE_CODE_POINTS) alternatives.push_back(grammar::regex_expr(char_escape_regex_text(ch)));
    if (pellucidor_compat_enabled()) {
      std::vector<GrammarExpr> escape;
      escape.push_back(literal_expr("\\u000"));
      escape.push_back(grammar::char_class_expr("9A-Da-d", false, true));
      alternatives.push_back(grammar::seq_expr(std::move(escape)));
    }
    return json_schema::choice_expr(std::move(alternatives));
  });
}

GrammarExpr pattern_non_whitespace_char_terminal(SchemaLowerer& lowerer) {
  const std::string name = "JSON_STRING_PATTERN_NON_WHITESPACE_CHAR";
  // Returning early avoids looking up the whitespace terminal when its result would go unused.
  if (rule_exists(lowerer, name)) return ref_expr(name);
  // The whitespace terminal is registered first, so the subtraction refers to a rule that already
  // exists.
  GrammarExpr whitespace = pattern_whitespace_char_terminal(lowerer);
  return shared_terminal(lowerer, name, [&] { return grammar::subtract_expr(ref_expr("JSON_STRING_CHAR"), std::move(whitespace)); });
}

GrammarExpr pattern_class_terminal(SchemaLowerer& lowerer) {
  return shared_terminal(lowerer, "JSON_STRING_PATTERN_DOT_CHAR", [] {
    return grammar::regex_expr(pattern_dot_text(PATTERN_MODE_VALUE));
  });
}

}  // namespace quarvel::import::json_schema
