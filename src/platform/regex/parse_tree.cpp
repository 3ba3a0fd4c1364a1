/*
 * Builds parse-tree nodes, simplifies them as they are joined, and offers a traversal and a text
 * rendering of the result. Trees grow bottom-up: the factories take children by value and move
 * them into the parent, which then owns the whole subtree. Concatenation and alternation flatten
 * what earlier calls produced, so they may return a simpler node than asked for. No state is kept
 * between calls.
 */
#include "platform/byte_escape.hpp"
#include "platform/regex/parse_tree.hpp"

#include <algorithm>
#include <cstdio>

namespace quarvel::platform::regex {

std::string_view look_kind_name(LookKind kind) {
  switch (kind) {
    case LookKind::Start: return "Start";
    case LookKind::End: return "End";
    case LookKind::StartLF: return "StartLF";
    case LookKind::EndLF: return "EndLF";
    case LookKind::StartCRLF: return "StartCRLF";
    case LookKind::EndCRLF: return "EndCRLF";
    case LookKind::WordAscii: return "WordAscii";
    case LookKind::WordAsciiNegate: return "WordAsciiNegate";
    case LookKind::WordUnicode: return "WordUnicode";
    case LookKind::WordUnicodeNegate: return "WordUnicodeNegate";
    case LookKind::WordStartAscii: return "WordStartAscii";
    case LookKind::WordEndAscii: return "WordEndAscii";
    case LookKind::WordStartUnicode: return "WordStartUnicode";
    case LookKind::WordEndUnicode: return "WordEndUnicode";
    case LookKind::WordStartHalfAscii: return "WordStartHalfAscii";
    case LookKind::WordEndHalfAscii: return "WordEndHalfAscii";
    case LookKind::WordStartHalfUnicode: return "WordStartHalfUnicode";
    case LookKind::WordEndHalfUnicode: return "WordEndHalfUnicode";
  }
  return "Unknown";
}

bool is_line_anchor(LookKind kind) {
  return kind == LookKind::Start || kind == LookKind::End || kind == LookKind::StartLF ||
         kind == LookKind::EndLF || kind == LookKind::StartCRLF || kind == LookKind::EndCRLF;
}

bool class_contains(const CharClass& cls, std::uint32_t value) {
  // A code-point range may run across the surrogate block, as 0-10ffff does, so surrogates are
  // refused before the ranges are searched; byte classes skip this test.
  if (!cls.bytes && value >= 0xD800 && value <= 0xDFFF) return false;
  // Needs ranges sorted and disjoint: the search finds the first range starting above the value,
  // so only the one before it can hold the value. With 30-39 and 61-7a, 0x41 stops at 61-7a, and
  // 30-39 fails because 0x39 is below 0x41.
  auto it = std::upper_bound(cls.ranges.begin(), cls.ranges.end(), value,
                             [](std::uint32_t v, const ClassRange& r) { return v < r.lo; });
  return it != cls.ranges.begin() && std::prev(it)->hi >= value;
}

Node make_empty() { return Node{}; }

Node make_literal(std::string bytes) {
  Node node;
  // Empty text yields the default, empty node, so no literal made here has zero bytes.
  if (bytes.empty()) return node;
  node.kind = NodeKind::Literal;
  node.literal = std::move(bytes);
  return node;
}

Node make_class(CharClass cls) {
  Node node;
  node.kind = NodeKind::Class;
  node.char_class = std::move(cls);
  return node;
}

Node make_look(LookKind kind) {
  Node node;
  node.kind = NodeKind::Look;
  node.look = kind;
  return node;
}

Node make_repetition(std::uint32_t min, std::optional<std::uint32_t> max, bool greedy, Node sub) {
  Node node;
  node.kind = NodeKind::Repetition;
  node.min = min;
  node.max = max;
  node.greedy = greedy;
  node.children.push_back(std::move(sub));
  return node;
}

Node make_capture(Node sub) {
  Node node;
  node.kind = NodeKind::Capture;
  node.children.push_back(std::move(sub));
  return node;
}

namespace {

// Splices nested concatenations and joins neighbouring literals: "ab" followed by Cat("c", [64])
// becomes "abc", [64]. A capture is kept whole, so a literal inside one is not merged with its
// neighbours.
void append_concatenation_item(std::vector<Node>& out, Node item) {
  switch (item.kind) {
    case NodeKind::Empty: return;
    case NodeKind::Concatenation:
      for (Node& sub : item.children) append_concatenation_item(out, std::move(sub));
      return;
    case NodeKind::Literal:
      if (!out.empty() && out.back().kind == NodeKind::Literal) {
        out.back().literal += item.literal;
        return;
      }
      break;
    default: break;
  }
  out.push_back(std::move(item));
}

}  // namespace

Node make_concatenation(std::vector<Node> items) {
  std::vector<Node> flat;
  flat.reserve(items.size());
  for (Node& item : items) append_concatenation_item(flat, std::move(item));
  // No items, or only empty ones, give the empty node; a lone survivor is returned unwrapped, so
  // callers cannot count on getting a Concatenation.
  if (flat.empty()) return make_empty();
  if (flat.size() == 1) return std::move(flat.front());
  Node node;
  node.kind = NodeKind::Concatenation;
  node.children = std::move(flat);
  return node;
}

Node make_alternation(std::vector<Node> alternatives) {
  std::vector<Node> flat;
  flat.reserve(alternatives.size());
  for (Node& alt : alternatives) {
    // One level is enough for alternatives built by this function, whose results hold no nested
    // alternation. Branch order is kept, and so are empty and duplicate branches.
    if (alt.kind == NodeKind::Alternation) {
      for (Node& sub : alt.children) flat.push_back(std::move(sub));
    } else {
      flat.push_back(std::move(alt));
    }
  }
  // Without alternatives nothing can match, hence a class with no members, unlike an empty
  // concatenation, which matches the empty text.
  if (flat.empty()) return make_class(CharClass{});
  if (flat.size() == 1) return std::move(flat.front());
  Node node;
  node.kind = NodeKind::Alternation;
  node.children = std::move(flat);
  return node;
}

void walk_tree(const Node& root, const std::function<void(const Node&)>& visit) {
  // An explicit stack keeps the call depth constant on deep trees. It holds pointers into the
  // tree, so the tree must not change during the walk.
  std::vector<const Node*> pending{&root};
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    visit(*node);
    // Pushing in reverse makes the first child pop next, so parents come before children and
    // siblings run left to right.
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
      pending.push_back(&*it);
    }
  }
}

namespace {

void append_hex(std::string& out, std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", value);
  out += buf;
}

void append_literal(std::string& out, const std::string& bytes) {
  out += '"';
  append_escaped_bytes(out, bytes, HexCase::Lower);
  out += '"';
}

void append_class(std::string& out, const CharClass& cls) {
  if (cls.bytes) out += 'b';
  out += '[';
  for (std::size_t i = 0; i < cls.ranges.size(); ++i) {
    if (i) out += ' ';
    append_hex(out, cls.ranges[i].lo);
    if (cls.ranges[i].hi != cls.ranges[i].lo) {
      out += '-';
      append_hex(out, cls.ranges[i].hi);
    }
  }
  out += ']';
}

// Recurses once per tree level, unlike walk_tree. A lazy, unbounded repetition of a byte class
// reads Rep{1,}?(b[30-39]): the absent maximum leaves nothing after the comma.
void append_debug(std::string& out, const Node& node) {
  auto append_children = [&](std::string_view name) {
    out += name;
    out += '(';
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (i) out += ", ";
      append_debug(out, node.children[i]);
    }
    out += ')';
  };
  switch (node.kind) {
    case NodeKind::Empty: out += "Empty"; return;
    case NodeKind::Literal: append_literal(out, node.literal); return;
    case NodeKind::Class: append_class(out, node.char_class); return;
    case NodeKind::Look:
      out += "Look(";
      out += look_kind_name(node.look);
      out += ')';
      return;
    case NodeKind::Repetition:
      out += "Rep{" + std::to_string(node.min) + ",";
      if (node.max) out += std::to_string(*node.max);
      out += "}";
      if (!node.greedy) out += '?';
      append_children("");
      return;
    case NodeKind::Capture: append_children("Cap"); return;
    case NodeKind::Concatenation: append_children("Cat"); return;
    case NodeKind::Alternation: append_children("Alt"); return;
  }
}

}  // namespace

std::string debug_string(const Node& node) {
  std::string out;
  append_debug(out, node);
  return out;
}

}  // namespace quarvel::platform::regex
