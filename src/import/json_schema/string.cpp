#include "import/json_schema/string.hpp"

#include <algorithm>

#include "platform/errors.hpp"
#include "platform/saturating.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {

namespace regex = platform::regex;
using regex::LookKind;
using regex::Node;
using regex::NodeKind;

std::string expand_ecma_shorthand_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_brackets = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 == pattern.size()) {
        out += c;
        break;
      }
      char next = pattern[++i];
      if (next == 'd') out += in_brackets ? "0-9" : "[0-9]";
      else if (next == 'w') out += in_brackets ? "A-Za-z0-9_" : "[A-Za-z0-9_]";
      else {
        out += c;
        out += next;
      }
      continue;
    }
    if (c == '[') in_brackets = true;
    else if (c == ']') in_brackets = false;
    out += c;
  }
  return out;
}

namespace {

Node unwrap_string_captures(Node node) {
  while (node.kind == NodeKind::Capture) {
    Node inner = std::move(node.children.front());
    node = std::move(inner);
  }
  return node;
}

bool is_start_anchor(const Node& node) {
  return node.kind == NodeKind::Look &&
         (node.look == LookKind::Start || node.look == LookKind::StartLF || node.look == LookKind::StartCRLF);
}

bool is_end_anchor(const Node& node) {
  return node.kind == NodeKind::Look &&
         (node.look == LookKind::End || node.look == LookKind::EndLF || node.look == LookKind::EndCRLF);
}

Node concatenation_of(std::vector<Node> items) {
  if (items.empty()) return regex::make_empty();
  if (items.size() == 1) return std::move(items.front());
  Node node;
  node.kind = NodeKind::Concatenation;
  node.children = std::move(items);
  return node;
}

// The node with its first (or last) item taken off when that item is an
// anchor of the side; none when it has no such anchor.
std::optional<Node> strip_anchor(const Node& tree, bool start) {
  Node node = unwrap_string_captures(tree);
  auto anchor = start ? is_start_anchor : is_end_anchor;
  if (anchor(node)) return regex::make_empty();
  if (node.kind != NodeKind::Concatenation || node.children.empty()) return std::nullopt;
  const Node& edge = start ? node.children.front() : node.children.back();
  if (!anchor(edge)) return std::nullopt;
  std::vector<Node> rest = std::move(node.children);
  if (start) rest.erase(rest.begin());
  else rest.pop_back();
  return concatenation_of(std::move(rest));
}

bool strip_every_alternative(std::vector<Node>& alternatives, bool start) {
  for (const Node& alternative : alternatives) {
    if (!strip_anchor(alternative, start)) return false;
  }
  for (Node& alternative : alternatives) {
    auto stripped = strip_anchor(alternative, start);
    if (!stripped) internal_stop(start ? "checked common start anchor" : "checked common end anchor");
    alternative = std::move(*stripped);
  }
  return true;
}

bool holds_assertion(const Node& node) {
  if (node.kind == NodeKind::Look) return true;
  return std::any_of(node.children.begin(), node.children.end(), [](const Node& n) { return holds_assertion(n); });
}

bool is_text_anchor(const Node& node, LookKind kind) { return node.kind == NodeKind::Look && node.look == kind; }

// Whether the items from `first` to `last` (exclusive) can only stand for
// the empty text beside an anchor: true when each may be empty, false when
// one cannot, none when one holds an assertion of its own (left for the
// translation, which refuses it).
std::optional<bool> all_may_be_empty(const std::vector<Node>& items, std::size_t first, std::size_t last) {
  bool empty = true;
  for (std::size_t i = first; i < last; ++i) {
    if (holds_assertion(items[i])) return std::nullopt;
    empty = empty && pattern_is_nullable(items[i]);
  }
  return empty;
}

Node never_matching() {
  Node node;
  node.kind = NodeKind::Alternation;
  return node;
}

// A start or end of text left inside a branch ("x*^a", "^$[a-z]*$") holds
// only where everything before it (after it) matches the empty text: those
// items are dropped and the anchor becomes the branch's own; when one of them
// cannot be empty, the branch matches nothing. Dropping the anchor instead
// would let a$b match "ab".
void settle_inner_anchors(AnchorResult& result) {
  if (result.tree.kind != NodeKind::Concatenation) return;
  std::vector<Node>& items = result.tree.children;
  for (std::size_t i = items.size(); i-- > 0;) {
    if (!is_text_anchor(items[i], LookKind::Start)) continue;
    std::optional<bool> empty = all_may_be_empty(items, 0, i);
    if (!empty) return;
    if (!*empty) {
      result.tree = never_matching();
      return;
    }
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    result.anchored_start = true;
    break;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!is_text_anchor(items[i], LookKind::End)) continue;
    std::optional<bool> empty = all_may_be_empty(items, i + 1, items.size());
    if (!empty) return;
    if (!*empty) {
      result.tree = never_matching();
      return;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(i), items.end());
    result.anchored_end = true;
    break;
  }
  result.tree = unwrap_string_captures(concatenation_of(std::move(items)));
}

using platform::saturating_add;
using platform::saturating_mul;

}  // namespace

AnchorResult normalize_pattern_anchors(Node tree) {
  AnchorResult result;
  result.tree = unwrap_string_captures(std::move(tree));
  if (auto stripped = strip_anchor(result.tree, true)) {
    result.tree = std::move(*stripped);
    result.anchored_start = true;
  }
  if (auto stripped = strip_anchor(result.tree, false)) {
    result.tree = std::move(*stripped);
    result.anchored_end = true;
  }
  result.tree = unwrap_string_captures(std::move(result.tree));
  settle_inner_anchors(result);
  if (result.tree.kind == NodeKind::Alternation) {
    std::vector<Node> alternatives = std::move(result.tree.children);
    if (!result.anchored_start && strip_every_alternative(alternatives, true)) result.anchored_start = true;
    if (!result.anchored_end && strip_every_alternative(alternatives, false)) result.anchored_end = true;
    Node rebuilt;
    rebuilt.kind = NodeKind::Alternation;
    rebuilt.children = std::move(alternatives);
    result.tree = std::move(rebuilt);
  }
  return result;
}

bool pattern_is_nullable(const Node& tree) {
  switch (tree.kind) {
    case NodeKind::Empty:
    case NodeKind::Look: return true;
    case NodeKind::Literal: return tree.literal.empty();
    case NodeKind::Class: return false;
    case NodeKind::Repetition: return tree.min == 0 || pattern_is_nullable(tree.children.front());
    case NodeKind::Capture: return pattern_is_nullable(tree.children.front());
    case NodeKind::Concatenation:
      return std::all_of(tree.children.begin(), tree.children.end(), [](const Node& n) { return pattern_is_nullable(n); });
    case NodeKind::Alternation:
      return std::any_of(tree.children.begin(), tree.children.end(), [](const Node& n) { return pattern_is_nullable(n); });
  }
  return false;
}

std::optional<PatternLengthBounds> pattern_length_bounds(const Node& tree) {
  const Node* node = &tree;
  while (node->kind == NodeKind::Capture) node = &node->children.front();
  switch (node->kind) {
    case NodeKind::Literal: {
      if (!platform::is_valid_utf8(node->literal)) return std::nullopt;
      std::uint64_t count = 0;
      for (unsigned char byte : node->literal) count += (byte & 0xC0) != 0x80;
      return PatternLengthBounds{true, count, count};
    }
    case NodeKind::Class: return PatternLengthBounds{true, 1, 1};
    case NodeKind::Empty:
    case NodeKind::Look:
    case NodeKind::Capture: return PatternLengthBounds{true, 0, 0};
    case NodeKind::Repetition: {
      auto sub = pattern_length_bounds(node->children.front());
      if (!sub) return std::nullopt;
      PatternLengthBounds out;
      out.minimum = saturating_mul(sub->minimum, node->min);
      if (node->max) {
        out.bounded = sub->bounded;
        out.maximum = saturating_mul(sub->maximum, *node->max);
      } else {
        out.bounded = sub->bounded && sub->maximum == 0;
        out.maximum = 0;
      }
      return out;
    }
    case NodeKind::Concatenation: {
      PatternLengthBounds out;
      for (const Node& item : node->children) {
        auto sub = pattern_length_bounds(item);
        if (!sub) return std::nullopt;
        out.minimum = saturating_add(out.minimum, sub->minimum);
        out.maximum = saturating_add(out.maximum, sub->maximum);
        out.bounded = out.bounded && sub->bounded;
      }
      return out;
    }
    case NodeKind::Alternation: {
      PatternLengthBounds out;
      bool first = true;
      for (const Node& item : node->children) {
        auto sub = pattern_length_bounds(item);
        if (!sub) return std::nullopt;
        out.minimum = first ? sub->minimum : std::min(out.minimum, sub->minimum);
        out.maximum = std::max(out.maximum, sub->maximum);
        out.bounded = out.bounded && sub->bounded;
        first = false;
      }
      return out;
    }
  }
  return std::nullopt;
}

bool is_non_whitespace_class(const regex::CharClass& cls) {
  if (cls.bytes) return false;
  for (char32_t cp : PATTERN_WHITESPACE_CODE_POINTS) {
    if (regex::class_contains(cls, cp)) return false;
  }
  for (char32_t cp : NON_WHITESPACE_SAMPLES) {
    if (!regex::class_contains(cls, cp)) return false;
  }
  return true;
}

bool pattern_has_non_whitespace_class(const Node& tree) {
  switch (tree.kind) {
    case NodeKind::Class: return is_non_whitespace_class(tree.char_class);
    case NodeKind::Repetition:
    case NodeKind::Capture:
    case NodeKind::Concatenation:
    case NodeKind::Alternation:
      return std::any_of(tree.children.begin(), tree.children.end(),
                         [](const Node& n) { return pattern_has_non_whitespace_class(n); });
    default: return false;
  }
}

}  // namespace quarvel::import::json_schema
