// The parse tree of a regular expression: exactly eight node kinds.
//
// A tree is a plain value (`Node`) that owns its children; copying a node
// copies the whole tree. The shapes are canonical, so callers may test them
// by exact form:
// - Literal holds bytes: UTF-8 when the pattern was read with Unicode on,
//   arbitrary bytes (possibly not valid UTF-8) with Unicode off. Adjacent
//   literal characters of one concatenation are merged into one Literal.
// - Class holds sorted, disjoint, inclusive ranges with adjacent ranges
//   merged. A code-point class's members are Unicode scalar values: no range
//   starts or ends on a surrogate, and a range that spans the surrogate block
//   (such as the dot's U+000B-U+10FFFF) does not count the surrogates as
//   members. A byte class (Unicode off) has ranges within 0x00-0xFF.
//   The class with no ranges matches nothing.
// - Repetition and Capture have exactly one child; Concatenation and
//   Alternation have their items in order. Non-capturing groups leave no node.
// Trees made by the parser are at most a few times the nesting limit deep.
//
// Callers: the JSON Schema pattern lowering and the lexer compiler read and
// rebuild trees (anchors stripped, alternatives split); see parser.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::platform::regex {

enum class NodeKind : std::uint8_t {
  Empty,
  Literal,
  Class,
  Look,
  Repetition,
  Capture,
  Concatenation,
  Alternation,
};

// Zero-width assertions. The six line anchors come first; the word-boundary
// kinds follow, and `look_kind_name` gives the names used in error texts.
enum class LookKind : std::uint8_t {
  Start,      // start of text (^ without multi-line, \A)
  End,        // end of text ($ without multi-line, \z)
  StartLF,    // start of line, line feed convention
  EndLF,      // end of line, line feed convention
  StartCRLF,  // start of line, CRLF convention
  EndCRLF,    // end of line, CRLF convention
  WordAscii,
  WordAsciiNegate,
  WordUnicode,
  WordUnicodeNegate,
  WordStartAscii,
  WordEndAscii,
  WordStartUnicode,
  WordEndUnicode,
  WordStartHalfAscii,
  WordEndHalfAscii,
  WordStartHalfUnicode,
  WordEndHalfUnicode,
};

std::string_view look_kind_name(LookKind kind);
// True for the six start/end of text and line kinds.
bool is_line_anchor(LookKind kind);

struct ClassRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  bool operator==(const ClassRange&) const = default;
};

struct CharClass {
  bool bytes = false;  // byte ranges (Unicode off) instead of code points
  std::vector<ClassRange> ranges;
  bool operator==(const CharClass&) const = default;
};

// Whether `value` (a code point, or a byte for a byte class) is a member.
// Surrogates are never members of a code-point class.
bool class_contains(const CharClass& cls, std::uint32_t value);

struct Node {
  NodeKind kind = NodeKind::Empty;
  std::string literal;                 // Literal: the bytes
  CharClass char_class;                // Class
  LookKind look = LookKind::Start;     // Look
  std::uint32_t min = 0;               // Repetition
  std::optional<std::uint32_t> max;    // Repetition: absent means unbounded
  bool greedy = true;                  // Repetition
  std::vector<Node> children;          // one for Repetition/Capture; items otherwise

  bool operator==(const Node&) const = default;
};

Node make_empty();
Node make_literal(std::string bytes);  // the empty text gives Empty
Node make_class(CharClass cls);
Node make_look(LookKind kind);
Node make_repetition(std::uint32_t min, std::optional<std::uint32_t> max, bool greedy, Node sub);
Node make_capture(Node sub);
// Flattens nested concatenations, drops Empty items and merges adjacent
// literals; one item stands alone and no item gives Empty.
Node make_concatenation(std::vector<Node> items);
// Flattens nested alternations; one alternative stands alone and no
// alternative gives the empty code-point class (matches nothing).
Node make_alternation(std::vector<Node> alternatives);

// Deep copy (the same as copying the value; named for call sites that want
// to say so).
inline Node clone_tree(const Node& node) { return node; }

// Visits every node once in pre-order (a node before its children, children
// in order). Iterative, so the depth of the tree does not matter.
void walk_tree(const Node& root, const std::function<void(const Node&)>& visit);

// Compact debug form, for tests and dumps:
//   Empty  "a\x00"  [30-39 41]  b[80-bf]  Look(Start)  Rep{0,}(..)  Rep{1,3}?(..)
//   Cap(..)  Cat(.., ..)  Alt(.., ..)
// Class ranges are lower-case hexadecimal; a lone value stands for lo = hi.
std::string debug_string(const Node& node);

}  // namespace quarvel::platform::regex
