/*
 * Turns a regex over the characters of a string into a regex over the JSON spelling of that
 * string, where a character may stand raw or as an escape. A pattern is expanded, parsed, stripped
 * of its outer anchors and then translated node by node in translate_string_pattern, with
 * translate_pattern_class handling character sets. The anchor flags travel beside the translated
 * body: translate_alternation_pattern uses them to add free characters on open sides, while
 * translate_pattern_alternatives leaves that to its caller. The mode and the compat switch choose
 * which escapes are admitted. Unusable patterns end in an exception from fail_pattern.
 */
#include "import/json_schema/pattern_translation.hpp"

#include <utf8proc.h>

#include <bitset>

#include "import/json_schema/base_grammar.hpp"
#include "import/json_schema/format.hpp"
#include "import/json_schema/options.hpp"
#include "import/json_schema/string.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/errors.hpp"
#include "platform/regex/escape.hpp"
#include "platform/regex/parser.hpp"
#include "platform/regex/utf8_ranges.hpp"

namespace quarvel::import::json_schema {
namespace {

namespace regex = platform::regex;
using regex::CharClass;
using regex::Node;
using regex::NodeKind;

// The three texts of the pattern dot share their first piece up to the
// double quote; they differ in the escapes they admit after it.
constexpr std::string_view DOT_FIRST_PIECE = R"~((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|[\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}|\\[)~";  // 234 characters
constexpr std::string_view DOT_TAIL = R"~(/\\bfrt]|\\u(?:[1-9A-Fa-f][0-9A-Fa-f]{3}|0[1-9A-Fa-f][0-9A-Fa-f]{2}|00[1-9A-Fa-f][0-9A-Fa-f]|000[0-9B-Fb-f])))~";  // 109 characters
constexpr std::string_view DOT_TAIL_COMPAT_PARTIAL = R"~(/\\bft]|\\u(?:[0-9A-Fa-f]{0,3})?$))~";  // 34 characters
constexpr std::string_view DOT_TAIL_COMPAT = R"~(\\bfrt]|\\u00(?:0[0-9B-Fb-f]|1[0-9A-Fa-f]|7[Ff])))~";  // 49 characters
constexpr std::string_view BROAD_NON_WHITESPACE_TEXT = R"~((?:\xC2[\x80-\x84\x86-\x9F\xA1-\xBF]|[\xC3-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|\xE1[\x80-\x99\x9B-\xBF][\x80-\xBF]|\xE1\x9A[\x81-\xBF]|\xE2\x80[\x8B-\xA7\xAA-\xAE\xB0-\xBF]|\xE2\x81[\x80-\x9E\xA0-\xBF]|\xE2[\x82-\xBF][\x80-\xBF]|\xE3\x80[\x81-\xBF]|\xE3[\x81-\xBF][\x80-\xBF]|[\xE4-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}))~";  // 432 characters

// Characters whose JSON written form the class translation adds on its own,
// since the ASCII bracket leaves out the quote, the backslash and the
// controls; the non-ASCII whitespace ones follow for the same table order.
constexpr char32_t WRITTEN_FORM_CHARACTERS[] = {'"',    '/',    '\\',   0x0A,   0x0D,   0x09,   0x08,
                                                0x0C,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002,
                                                0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
                                                0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool compat() { return pellucidor_compat_enabled(); }

bool contains(const CharClass& cls, std::uint32_t value) { return regex::class_contains(cls, value); }

// Three probes, code points of two, three and four UTF-8 bytes, decide this without a scan of the
// ranges. A byte class does not count, since its values are not code points.
bool is_broad_class(const CharClass& cls) {
  return !cls.bytes && contains(cls, 0x03C0) && contains(cls, 0x4E2D) && contains(cls, 0x1F600);
}

bool numeric_character(std::uint32_t cp) {
  if (cp >= '0' && cp <= '9') return true;
  // 0xB2 is the first code point above the ASCII digits with a numeric category, so lower ones
  // need no lookup.
  if (cp < 0xB2) return false;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return category == UTF8PROC_CATEGORY_ND || category == UTF8PROC_CATEGORY_NL || category == UTF8PROC_CATEGORY_NO;
}


std::string byte_text(std::uint32_t byte) {
  return regex::format_byte_range({static_cast<std::uint8_t>(byte), static_cast<std::uint8_t>(byte)});
}

// The quote, the backslash and the controls below 0x20 cannot stand raw in a JSON string; 0x7F is
// kept out of the bracket as well. There is no upper limit here, so the caller has to stay within
// ASCII.
bool is_bracket_member(std::uint32_t c) { return c >= 0x20 && c != '"' && c != '\\' && c != 0x7F; }

std::string char_piece(std::uint32_t c) { return regex::escape_meta(std::string(1, static_cast<char>(c))); }

// Runs of lo..=hi (ASCII) that the bracket may hold.
void add_bracket_pieces(std::uint32_t lo, std::uint32_t hi, std::string& pieces) {
  std::uint32_t c = lo;
  while (c <= hi) {
    if (!is_bracket_member(c)) {
      ++c;
      continue;
    }
    // Extends the run up to the next excluded character: 0x20 to 0x41 becomes two runs, 0x20-0x21
    // and 0x23-0x41, split at the quote. A run of one character is written without a dash.
    std::uint32_t last = c;
    while (last + 1 <= hi && is_bracket_member(last + 1)) ++last;
    pieces += char_piece(c);
    if (last != c) pieces += "-" + char_piece(last);
    c = last + 1;
  }
}

// A byte class gives the bytes themselves, any other class the UTF-8 encoding of its code points.
// U+0080 to U+07FF fits one sequence and is returned bare; U+0080 to U+FFFF needs several, and the
// group keeps their alternation together.
std::string non_ascii_text(const CharClass& cls, std::uint32_t lo, std::uint32_t hi) {
  if (cls.bytes) {
    if (lo == hi) return byte_text(lo);
    return "[" + byte_text(lo) + "-" + byte_text(hi) + "]";
  }
  std::vector<std::string> sequences;
  for (const auto& sequence : regex::utf8_sequences(lo, hi)) sequences.push_back(regex::format_utf8_sequence(sequence));
  if (sequences.size() == 1) return sequences.front();
  std::string out = "(?:";
  for (std::size_t i = 0; i < sequences.size(); ++i) out += (i ? "|" : "") + sequences[i];
  return out + ")";
}

std::string join_group(const std::vector<std::string>& alternatives) {
  // No alternatives means that nothing may match. An empty text would match the empty string
  // instead, so a class that excludes all characters is returned.
  if (alternatives.empty()) return "[^\\s\\S]";
  if (alternatives.size() == 1) return alternatives.front();
  std::string out = "(?:";
  for (std::size_t i = 0; i < alternatives.size(); ++i) out += (i ? "|" : "") + alternatives[i];
  return out + ")";
}

// Picks the shortest spelling: {0,} becomes *, {1,} becomes +, {0,1} becomes ?, and equal bounds
// such as {3,3} become {3}.
std::string quantifier_text(std::uint32_t min, const std::optional<std::uint32_t>& max) {
  if (!max) {
    if (min == 0) return "*";
    if (min == 1) return "+";
    return "{" + std::to_string(min) + ",}";
  }
  if (min == 0 && *max == 1) return "?";
  if (*max == min) return "{" + std::to_string(min) + "}";
  return "{" + std::to_string(min) + "," + std::to_string(*max) + "}";
}

// Returns a copy, so that callers can move branches out of it and leave their own tree intact.
Node unwrap_captures(const Node& tree) {
  const Node* node = &tree;
  while (node->kind == NodeKind::Capture) node = &node->children.front();
  return *node;
}

}  // namespace

bool is_unicode_digit_class(const CharClass& cls) {
  if (cls.bytes || cls.ranges.size() < 10) return false;
  if (cls.ranges.front().lo != '0' || cls.ranges.front().hi != '9') return false;
  for (const auto& range : cls.ranges) {
    if (range.hi - range.lo != 9 || !numeric_character(range.lo) || !numeric_character(range.hi)) return false;
  }
  return true;
}

// Recognizes the class of all code points but the line feed, 0x0A, and only in the form of exactly
// these two ranges.
bool is_pattern_dot_class(const CharClass& cls) {
  return !cls.bytes && cls.ranges.size() == 2 && cls.ranges[0] == regex::ClassRange{0, 9} &&
         cls.ranges[1] == regex::ClassRange{0x0B, 0x10FFFF};
}

// The first piece ends inside an open bracket, so it is a valid regex only once the quote and one
// tail are joined to it. The mode matters in compat mode alone.
std::string pattern_dot_text(std::uint8_t mode) {
  std::string_view tail = !compat() ? DOT_TAIL : mode == PATTERN_MODE_EMPTY_KEY ? DOT_TAIL_COMPAT_PARTIAL : DOT_TAIL_COMPAT;
  return std::string(DOT_FIRST_PIECE) + "\"" + std::string(tail);
}

void fail_pattern(std::string text) { throw ConstraintError::grammar_parse(std::move(text)); }

// Bytes from 0x80 up are copied as they are, which keeps UTF-8 text readable.
std::string quoted_debug_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char HEX[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += HEX[c >> 4];
          out += HEX[c & 0xF];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Expects text that has already been expanded; the error message quotes that expanded text, not
// the pattern as written in the schema.
Node parse_expanded_pattern(std::string_view expanded) {
  regex::ParseResult parsed = regex::parse_regex(expanded, regex::ParseOptions::schema_pattern());
  if (!parsed.ok()) {
    fail_pattern(invalid_string_pattern_message(expanded, parsed.error.display()));
  }
  return std::move(*parsed.tree);
}

// Outside compat mode one text serves all modes.
const std::string& pattern_string_char_text(std::uint8_t mode) {
  if (!compat()) return plain_string_char_regex();
  return mode == PATTERN_MODE_EMPTY_KEY ? additional_key_string_char_regex() : compat_string_char_regex();
}

std::u32string decode_pattern_literal(std::string_view bytes) {
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + i);
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(bytes.size() - i), &cp);
    // A result of zero or less has to stop the loop, since `i` would otherwise not advance. The
    // reported position is a byte offset into the literal.
    if (n <= 0 || cp < 0) {
      fail_pattern("string pattern literal is not valid UTF-8 after parsing: invalid UTF-8 sequence at byte " +
                   std::to_string(i));
    }
    out.push_back(static_cast<char32_t>(cp));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string translate_pattern_class(const CharClass& cls, std::uint8_t mode, bool escapes_allowed) {
  if (is_unicode_digit_class(cls)) {
    // Compat mode admits plain ASCII digits only; otherwise their escaped spellings are added
    // beside them.
    if (compat()) return "[0-9]";
    std::bitset<128> digits;
    for (int d = '0'; d <= '9'; ++d) digits.set(d);
    std::string escapes = ascii_escape_text(digits);
    if (escapes.empty()) internal_stop("non-empty ASCII range has a unicode escape branch");
    return "(?:[0-9]|" + escapes + ")";
  }
  bool has_control = false;
  for (const auto& range : cls.ranges) has_control = has_control || range.lo < 0x20;
  // Outside compat mode ASCII members may always be written as escapes. In compat mode that holds
  // for a broad class in a key and for a class with a control in a value.
  bool ascii_escapes = !compat() || (mode == PATTERN_MODE_KEY && is_broad_class(cls)) ||
                       (mode == PATTERN_MODE_VALUE && has_control);
  if (is_pattern_dot_class(cls)) return pattern_dot_text(mode);

  std::vector<std::string> alternatives;
  std::string pieces;
  std::bitset<128> escaped_ascii;
  for (const auto& range : cls.ranges) {
    if (range.lo < 0x80) {
      const std::uint32_t top = std::min<std::uint32_t>(range.hi, 0x7F);
      add_bracket_pieces(range.lo, top, pieces);
      if (ascii_escapes) {
        for (std::uint32_t c = range.lo; c <= top; ++c) escaped_ascii.set(c);
      }
    }
    // A range that crosses 0x80 is used twice: 0x41 to 0xE9 puts its part up to 0x7F in the
    // bracket and encodes 0x80 to 0xE9 here.
    if (range.hi >= 0x80) alternatives.push_back(non_ascii_text(cls, std::max<std::uint32_t>(range.lo, 0x80), range.hi));
    if (escapes_allowed && (cls.bytes || range.lo <= 0xFFFF)) {
      const std::uint32_t top = cls.bytes ? range.hi : std::min<std::uint32_t>(range.hi, 0xFFFF);
      alternatives.push_back(unicode_escape_range_text(range.lo, top));
    }
  }
  if (!pieces.empty()) alternatives.push_back("[" + pieces + "]");
  if (escaped_ascii.any()) alternatives.push_back(ascii_escape_text(escaped_ascii));
  for (char32_t ch : WRITTEN_FORM_CHARACTERS) {
    // In a byte class a value from 0x80 up is a byte and not a character, so only the ASCII
    // entries of the table are looked up.
    if ((!cls.bytes || ch < 0x80) && contains(cls, ch)) alternatives.push_back(json_char_text(ch));
  }
  if (is_broad_class(cls)) alternatives.emplace_back(BROAD_NON_WHITESPACE_TEXT);
  return join_group(alternatives);
}

std::string translate_string_pattern(const Node& node, std::uint8_t mode) {
  switch (node.kind) {
    case NodeKind::Empty: return "";
    case NodeKind::Literal: {
      std::string out;
      for (char32_t ch : decode_pattern_literal(node.literal)) out += json_char_alternatives_text(ch);
      return out;
    }
    case NodeKind::Class: return translate_pattern_class(node.char_class, mode, !compat() || mode == PATTERN_MODE_EMPTY_KEY);
    case NodeKind::Look:
      if (regex::is_line_anchor(node.look)) return "";
      // fail_pattern always throws, so control does not run on into the repetition case.
      fail_pattern("unsupported zero-width assertion in string pattern: " + std::string(regex::look_kind_name(node.look)));
    case NodeKind::Repetition:
      // The group makes the quantifier apply to the whole translated body; without it only the
      // last item of the text would repeat.
      return "(?:" + translate_string_pattern(node.children.front(), mode) + ")" + quantifier_text(node.min, node.max);
    case NodeKind::Capture: return translate_string_pattern(node.children.front(), mode);
    case NodeKind::Concatenation: {
      std::string out;
      for (const Node& item : node.children) out += translate_string_pattern(item, mode);
      return out;
    }
    case NodeKind::Alternation: {
      // An alternation without branches matches nothing, which differs from the empty text of an
      // empty node.
      if (node.children.empty()) return "[^\\s\\S]";
      std::string out = "(?:";
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        out += (i ? "|" : "") + translate_string_pattern(node.children[i], mode);
      }
      return out + ")";
    }
  }
  internal_stop("unknown pattern node kind");
}

TranslatedAlternative pattern_to_json_string_regex(Node tree, std::uint8_t mode) {
  AnchorResult anchors = normalize_pattern_anchors(std::move(tree));
  return {translate_string_pattern(anchors.tree, mode), anchors.anchored_start, anchors.anchored_end};
}

// The body comes back ungrouped when both sides are anchored, so an alternation has to bring its
// own group. With only the end anchored, a body b becomes (?:C)*(?:b), where C is the character
// text of the mode.
std::string wrap_unanchored_pattern_regex(const std::string& body, bool anchored_start, bool anchored_end,
                                          std::uint8_t mode) {
  if (anchored_start && anchored_end) return body;
  const std::string free_run = "(?:" + pattern_string_char_text(mode) + ")*";
  std::string out;
  if (!anchored_start) out += free_run;
  out += "(?:" + body + ")";
  if (!anchored_end) out += free_run;
  return out;
}

std::string translate_alternation_pattern(std::string_view pattern, std::uint8_t mode) {
  const std::string expanded = expand_ecma_shorthand_classes(pattern);
  Node node = unwrap_captures(parse_expanded_pattern(expanded));
  if (node.kind != NodeKind::Alternation) {
    TranslatedAlternative one = pattern_to_json_string_regex(std::move(node), mode);
    return wrap_unanchored_pattern_regex(one.body, one.anchored_start, one.anchored_end, mode);
  }
  std::vector<TranslatedAlternative> branches;
  for (Node& branch : node.children) branches.push_back(pattern_to_json_string_regex(std::move(branch), mode));
  // Branches that agree on both anchors share one pair of free runs around the whole group, as in
  // a|b. In ^a|b they differ, so each branch is wrapped alone: a gets a free run after it, b one
  // on either side.
  bool same = true;
  for (const auto& branch : branches) {
    same = same && branch.anchored_start == branches.front().anchored_start &&
           branch.anchored_end == branches.front().anchored_end;
  }
  std::string out = "(?:";
  for (std::size_t i = 0; i < branches.size(); ++i) {
    const auto& b = branches[i];
    out += (i ? "|" : "") + (same ? b.body : wrap_unanchored_pattern_regex(b.body, b.anchored_start, b.anchored_end, mode));
  }
  out += ")";
  if (!same) return out;
  return wrap_unanchored_pattern_regex(out, branches.front().anchored_start, branches.front().anchored_end, mode);
}

// Splits as translate_alternation_pattern does but adds no free runs: each entry keeps its flags,
// and the caller builds the open sides. The texts are for string values, since the mode is fixed.
std::vector<TranslatedAlternative> translate_pattern_alternatives(const Node& tree) {
  Node node = unwrap_captures(tree);
  std::vector<TranslatedAlternative> out;
  if (node.kind != NodeKind::Alternation) {
    out.push_back(pattern_to_json_string_regex(std::move(node), PATTERN_MODE_VALUE));
    return out;
  }
  for (Node& branch : node.children) out.push_back(pattern_to_json_string_regex(std::move(branch), PATTERN_MODE_VALUE));
  return out;
}

}  // namespace quarvel::import::json_schema
