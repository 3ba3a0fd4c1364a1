/*
 * Turns regex trees, pattern texts and grammar terminals into lexer expressions over bytes. A
 * Pattern terminal is parsed and its tree converted recursively; an assertion without a lexer form
 * makes the whole conversion give nothing, and the text is then read as plain bytes. The refusal
 * function runs the same two steps to report that case instead. A separate helper prepares
 * front-end texts for the regex parser by restoring the source bytes behind their characters.
 */
#include "grammar/lexer_expr_conversion.hpp"

#include "grammar/internal/utf8_text.hpp"
#include "platform/regex/parser.hpp"
#include "platform/regex/utf8_ranges.hpp"

namespace quarvel::grammar {

namespace {

using automata::lexer::Expr;
using automata::lexer::U8Set;
namespace rx = platform::regex;

// Becomes one byte class per position: the ranges C2-DF and 80-BF give a sequence of two classes,
// while a single range needs no sequence around it.
Expr utf8_sequence_expr(const rx::Utf8Sequence& sequence) {
  if (sequence.length == 1) {
    return Expr::u8_class(U8Set::range(sequence.ranges[0].lo, sequence.ranges[0].hi));
  }
  std::vector<Expr> items;
  for (std::uint8_t i = 0; i < sequence.length; ++i) {
    items.push_back(Expr::u8_class(U8Set::range(sequence.ranges[i].lo, sequence.ranges[i].hi)));
  }
  return Expr::seq(std::move(items));
}

Expr class_expr(const rx::CharClass& cls) {
  if (cls.bytes) {
    U8Set set;
    for (const auto& range : cls.ranges) {
      // In byte mode the ranges are merged into one set, so overlapping ranges do no harm and no
      // ranges leave the set empty.
      set = set | U8Set::range(static_cast<std::uint8_t>(range.lo), static_cast<std::uint8_t>(range.hi));
    }
    return Expr::u8_class(set);
  }
  std::vector<Expr> alternatives;
  for (const auto& range : cls.ranges) {
    for (const auto& sequence : rx::utf8_sequences(range.lo, range.hi)) {
      alternatives.push_back(utf8_sequence_expr(sequence));
    }
  }
  // A class without ranges leaves no alternatives and becomes an empty choice, which matches
  // nothing.
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return Expr::choice(std::move(alternatives));
}

// Stops at the first child that has no lexer form, so the parent gives up as well instead of using
// a partial list.
std::optional<std::vector<Expr>> convert_children(const rx::Node& tree) {
  std::vector<Expr> items;
  for (const auto& child : tree.children) {
    auto converted = regex_tree_to_lexer_expr(child);
    if (!converted) return std::nullopt;
    items.push_back(std::move(*converted));
  }
  return items;
}

bool is_text_anchor(rx::LookKind kind) {
  return kind == rx::LookKind::Start || kind == rx::LookKind::End;
}

// Decodes \t \r \n; every other byte, backslashes included, stands for itself.
std::string decode_basic_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      // Here '\0' means that no escape was recognized; the backslash is then copied and the next
      // byte is looked at on its own.
      char decoded = next == 't' ? '\t' : next == 'r' ? '\r' : next == 'n' ? '\n' : '\0';
      if (decoded != '\0') {
        out.push_back(decoded);
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

const char kHexDigits[] = "0123456789ABCDEF";

rx::ParseResult parse_pattern_text(std::string_view text, bool utf8) {
  return rx::parse_regex(text, utf8 ? rx::ParseOptions::schema_pattern() : rx::ParseOptions::terminal_regex());
}

}  // namespace

std::optional<Expr> regex_tree_to_lexer_expr(const rx::Node& tree) {
  switch (tree.kind) {
    case rx::NodeKind::Empty:
      return Expr::epsilon();
    case rx::NodeKind::Literal:
      return Expr::u8_seq(tree.literal);
    case rx::NodeKind::Class:
      return class_expr(tree.char_class);
    case rx::NodeKind::Look:
      if (is_text_anchor(tree.look)) return Expr::epsilon();
      return std::nullopt;
    case rx::NodeKind::Repetition: {
      auto inner = regex_tree_to_lexer_expr(tree.children.at(0));
      if (!inner) return std::nullopt;
      std::optional<std::uint64_t> max;
      if (tree.max) max = *tree.max;
      return Expr::repeat(std::move(*inner), tree.min, max);
    }
    case rx::NodeKind::Capture:
      return regex_tree_to_lexer_expr(tree.children.at(0));
    case rx::NodeKind::Concatenation: {
      auto items = convert_children(tree);
      if (!items) return std::nullopt;
      return Expr::seq(std::move(*items));
    }
    case rx::NodeKind::Alternation: {
      auto items = convert_children(tree);
      if (!items) return std::nullopt;
      return Expr::choice(std::move(*items));
    }
  }
  return std::nullopt;
}

Expr parse_char_class_text(std::string_view text, bool utf8) {
  auto parsed = parse_pattern_text(text, utf8);
  if (parsed.ok()) {
    // A tree that parses but has no lexer form falls through to the same byte reading as a parse
    // failure.
    if (auto converted = regex_tree_to_lexer_expr(*parsed.tree)) return std::move(*converted);
  }
  return Expr::u8_seq(decode_basic_escapes(text));
}

std::optional<std::string> pattern_text_refusal(std::string_view text, bool utf8) {
  auto parsed = parse_pattern_text(text, utf8);
  if (!parsed.ok()) return parsed.error.display();
  if (!regex_tree_to_lexer_expr(*parsed.tree)) return "it holds an assertion that a terminal cannot match";
  return std::nullopt;
}

std::string source_byte_pattern(std::string_view text, bool unicode_mode) {
  std::string bytes;  // Unicode mode: the restored source bytes
  std::string escaped;  // byte mode: \xHH for every source byte
  bool changed = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::uint32_t cp = 0;
    std::size_t length = 1;
    bool valid = decode_utf8_sequence(text, pos, cp, length);
    // Source byte 0xE9 arrives as U+00E9, two bytes in this text, and is turned back into one
    // byte. Both outputs are built in the same pass, and the mode picks one at the end.
    if (valid && cp >= 0x80 && cp <= 0xFF) {
      changed = true;
      bytes.push_back(static_cast<char>(cp));
      // A backslash before the character escaped it; \xHH needs none.
      std::size_t run = 0;
      while (run < escaped.size() && escaped[escaped.size() - 1 - run] == '\\') ++run;
      if (run % 2 == 1) escaped.pop_back();
      escaped += "\\x";
      escaped.push_back(kHexDigits[cp >> 4]);
      escaped.push_back(kHexDigits[cp & 0xF]);
    } else {
      // Other sequences are copied unchanged, invalid ones included; length is at least 1 then, so
      // the loop moves on.
      bytes.append(text.substr(pos, length));
      escaped.append(text.substr(pos, length));
    }
    pos += length;
  }
  if (!changed) return std::string(text);
  if (!unicode_mode) return escaped;
  // Source bytes C3 A9 arrive as U+00C3 U+00A9, are restored to C3 A9 and read as U+00E9. A lone
  // E9 is not valid UTF-8, so the whole text is kept as it came.
  return is_valid_utf8(bytes) ? bytes : std::string(text);
}

Expr any_character_expr() {
  std::vector<Expr> alternatives;
  for (const auto& sequence : rx::utf8_sequences(0, 0x10FFFF)) {
    alternatives.push_back(utf8_sequence_expr(sequence));
  }
  return Expr::choice(std::move(alternatives));
}

Expr terminal_to_lexer_expr(const Terminal& terminal) {
  if (const auto* t = std::get_if<Terminal::Literal>(&terminal.kind)) return Expr::u8_seq(t->bytes);
  if (const auto* t = std::get_if<Terminal::Pattern>(&terminal.kind)) {
    return parse_char_class_text(t->pattern, t->utf8);
  }
  if (const auto* t = std::get_if<Terminal::Expr>(&terminal.kind)) return t->expr;
  // Other kinds of terminal get the empty choice, which matches no bytes.
  return Expr::choice({});
}

}  // namespace quarvel::grammar
