/*
 * Decides whether a string pattern can be cut around one large counted repetition, and prices a
 * length limit for a pattern. split_string_pattern drives the cut: it expands and parses the text,
 * takes each top-level alternative without its anchors and asks split_complex_pattern, which
 * recurses through split_in_concatenation. The price comes from one bottom-up walk,
 * pattern_max_length_cost, in which a node combines the figures of its children. A cut carries no
 * length bounds, so it is handed out only when the bounds hold anyway or maxLength would not be
 * enforced.
 */
#include "import/json_schema/pattern_splitting.hpp"

#include <algorithm>

#include "import/json_schema/pattern_translation.hpp"
#include "import/json_schema/string.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/regex/parser.hpp"

namespace quarvel::import::json_schema {
namespace {

namespace regex = platform::regex;
using regex::Node;
using regex::NodeKind;

constexpr std::uint32_t MIN_SPLIT_COUNT = 24;
// At the smallest count, 24, a body needs 11 nodes to pass: 24 x 11 = 264, while 24 x 10 = 240
// stays under the weight.
constexpr std::uint64_t MIN_SPLIT_WEIGHT = 256;

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// The limit is tested before multiplying, so nothing wraps round; the test on `a` also keeps the
// division off zero.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

// The result points into `tree`, which must outlive it.
const Node& unwrapped(const Node& tree) {
  const Node* node = &tree;
  while (node->kind == NodeKind::Capture) node = &node->children.front();
  return *node;
}

// Rebuilds the cut around the one child that has it: children a, (x S{0,n} y), b give the prefix a
// x and the suffix y b. A second child with a cut, or one that itself reports several, ends the
// search at once.
SplitOutcome split_in_concatenation(const Node& node) {
  SplitOutcome found;
  std::size_t at = 0;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    SplitOutcome item = split_complex_pattern(node.children[i]);
    if (item.kind == SplitOutcome::Kind::None) continue;
    if (item.kind == SplitOutcome::Kind::Several || found.kind == SplitOutcome::Kind::One) return {SplitOutcome::Kind::Several, {}};
    found = std::move(item);
    at = i;
  }
  if (found.kind == SplitOutcome::Kind::None) return found;
  SplitPoint& point = *found.point;
  std::vector<Node> prefix(node.children.begin(), node.children.begin() + static_cast<std::ptrdiff_t>(at));
  prefix.insert(prefix.end(), point.prefix.begin(), point.prefix.end());
  std::vector<Node> suffix = std::move(point.suffix);
  suffix.insert(suffix.end(), node.children.begin() + static_cast<std::ptrdiff_t>(at) + 1, node.children.end());
  point.prefix = std::move(prefix);
  point.suffix = std::move(suffix);
  return found;
}

PatternCost repetition_cost(const Node& node, const PatternCost& sub, std::uint64_t limit) {
  const bool exact = node.max && *node.max == node.min;
  // The cap is how many copies of the shortest body fit in the limit, and g is the number of
  // counts left to choose from: [ab]{2,10} under limit 6 has cap 6 and g = 6 - 2 + 1 = 5. When the
  // minimum exceeds the cap, g is still 1, so the cost of the body is not lost.
  const std::uint64_t cap = sub.min_len > 0 ? limit / sub.min_len : limit;
  const std::uint64_t upper = node.max ? std::min<std::uint64_t>(cap, *node.max) : cap;
  const std::uint64_t g = add(upper >= node.min ? upper - node.min : 0, 1);
  PatternCost out;
  out.cost = mul(g, sub.cost);
  out.variable_depth = sub.variable_depth;
  if (!exact && sub.min_len > 0) {
    out.cost = add(out.cost, g);
    out.variable_depth = add(sub.variable_depth, 1);
  }
  // A body that varies itself is charged per count, depth and position up to the limit. For
  // (a{0,4}){0,3} under limit 10 the body costs 5 at depth 1, so the result is 4 x 5 + 4 x 2 x 11
  // = 108.
  if (!exact && sub.variable_depth > 0) {
    out.cost = add(out.cost, mul(mul(g, add(sub.variable_depth, 1)), add(limit, 1)));
  }
  out.min_len = mul(node.min, sub.min_len);
  out.bounded = node.max && sub.bounded;
  // Zero is also the value for an unbounded length, so `max_len` means something only while
  // `bounded` is true.
  out.max_len = node.max ? mul(*node.max, sub.max_len) : 0;
  out.variable = exact ? sub.variable : true;
  return out;
}

PatternCost list_cost(const Node& node, std::uint64_t limit) {
  const bool alternation = node.kind == NodeKind::Alternation;
  PatternCost out;
  std::uint64_t variable_children = 0;
  bool first = true;
  for (const Node& child : node.children) {
    PatternCost c = pattern_max_length_cost(child, limit);
    out.cost = add(out.cost, c.cost);
    out.variable_depth = add(out.variable_depth, c.variable_depth);
    out.bounded = out.bounded && c.bounded;
    out.variable = out.variable || c.variable;
    variable_children += c.variable ? 1 : 0;
    if (alternation) {
      out.min_len = first ? c.min_len : std::min(out.min_len, c.min_len);
      out.max_len = std::max(out.max_len, c.max_len);
    } else {
      out.min_len = add(out.min_len, c.min_len);
      out.max_len = add(out.max_len, c.max_len);
    }
    first = false;
  }
  if (alternation && !node.children.empty()) out.cost = add(out.cost, node.children.size() - 1);
  // Neighbours that both vary can share out the characters in many ways, so the charge grows with
  // the square of their number: a*b* under limit 10 costs 11 + 11 + 2 x 2 x 11 = 66.
  if (!alternation && variable_children >= 2) {
    out.cost = add(out.cost, mul(mul(variable_children, variable_children), add(limit, 1)));
  }
  return out;
}

}  // namespace

std::uint64_t pattern_node_count(const Node& tree) {
  std::uint64_t count = 1;
  for (const Node& child : tree.children) count = add(count, pattern_node_count(child));
  return count;
}

bool split_worthwhile(std::uint64_t count, const Node& piece) {
  auto bounds = pattern_length_bounds(piece);
  if (!bounds || (bounds->bounded && bounds->minimum == bounds->maximum)) return false;
  return mul(count, pattern_node_count(piece)) >= MIN_SPLIT_WEIGHT;
}

SplitOutcome split_complex_pattern(const Node& tree) {
  const Node& node = unwrapped(tree);
  if (node.kind == NodeKind::Concatenation) return split_in_concatenation(node);
  if (node.kind != NodeKind::Repetition || node.min != 0 || !node.max || *node.max < MIN_SPLIT_COUNT) return {};
  const Node& sub = node.children.front();
  auto bounds = pattern_length_bounds(sub);
  // A body that may be empty is refused, since the number of its copies in a string would be
  // ambiguous.
  if (!bounds || bounds->minimum == 0 || !split_worthwhile(*node.max, sub)) return {};
  return {SplitOutcome::Kind::One, SplitPoint{sub, {}, {}, *node.max}};
}

// Rounds count / 32 up but not below 8, so 500 gives 16 and 24 gives 8. It follows that no count
// holds more than 32 full chunks.
std::uint64_t split_chunk_size(std::uint64_t count) {
  return std::min<std::uint64_t>(count, std::max<std::uint64_t>(8, count / 32 + (count % 32 != 0)));
}

// The entries are copies, so the caller may move from them. Captures are peeled only around the
// whole tree, not around a branch.
std::vector<Node> pattern_top_level_alternatives(const Node& tree) {
  const Node& node = unwrapped(tree);
  if (node.kind == NodeKind::Alternation) return node.children;
  return {node};
}

PatternCost pattern_max_length_cost(const Node& node, std::uint64_t max_length) {
  switch (node.kind) {
    case NodeKind::Empty:
    case NodeKind::Look: return PatternCost{};
    case NodeKind::Literal:
    // Costs nothing by itself; its length of 1 is what makes an enclosing variable repetition
    // charge for its counts.
    case NodeKind::Class: return PatternCost{true, 1, 0, 0, 1, false};
    case NodeKind::Capture: return pattern_max_length_cost(node.children.front(), max_length);
    case NodeKind::Repetition:
      return repetition_cost(node, pattern_max_length_cost(node.children.front(), max_length), max_length);
    case NodeKind::Concatenation:
    case NodeKind::Alternation: return list_cost(node, max_length);
  }
  return PatternCost{};
}

std::uint64_t pattern_max_length_complexity(std::string_view pattern, std::uint64_t max_length) {
  regex::ParseResult parsed = regex::parse_regex(pattern, regex::ParseOptions::schema_pattern());
  // An unparsable pattern gets the highest price instead of an exception.
  if (!parsed.ok()) return UINT64_MAX;
  return pattern_max_length_cost(normalize_pattern_anchors(std::move(*parsed.tree)).tree, max_length).cost;
}

std::optional<std::vector<PatternPiece>> split_string_pattern(const SchemaLowerer& lowerer, const StringSpec& spec) {
  const JsonSchemaOptions& options = lowerer.options;
  if (!spec.pattern || !options.split_complex_patterns || options.pellucidor_compat) return std::nullopt;
  if (string_format_recognized(spec.format)) return std::nullopt;
  const std::string expanded = expand_ecma_shorthand_classes(*spec.pattern);
  // True means that maxLength will not be enforced, under the same conditions as in `length_text`
  // of pattern_string.cpp. It also stays true without a maxLength, where there is nothing to keep.
  bool too_complex = true;
  if (spec.max_length) {
    if (expand_ecma_shorthand_classes(expanded) == ".*") {
      too_complex = false;
    } else if (options.preserve_pattern_max_length) {
      too_complex = pattern_max_length_complexity(expanded, *spec.max_length) > options.pattern_max_length_complexity_limit;
    }
  }
  Node tree = parse_expanded_pattern(expanded);
  std::vector<PatternPiece> pieces;
  bool any_split = false, all_bounded = true, first = true;
  std::uint64_t least_min = 0, greatest_max = 0;
  for (Node& alternative : pattern_top_level_alternatives(tree)) {
    AnchorResult anchors = normalize_pattern_anchors(std::move(alternative));
    // The pieces put the quotes right against prefix and suffix, so free characters have no place
    // there. One alternative that is open on a side rules out the split for the whole pattern.
    if (!anchors.anchored_start || !anchors.anchored_end) return std::nullopt;
    auto bounds = pattern_length_bounds(anchors.tree);
    if (!bounds) return std::nullopt;
    least_min = first ? bounds->minimum : std::min(least_min, bounds->minimum);
    greatest_max = std::max(greatest_max, bounds->maximum);
    all_bounded = all_bounded && bounds->bounded;
    first = false;
    SplitOutcome outcome = split_complex_pattern(anchors.tree);
    PatternPiece piece;
    if (outcome.kind == SplitOutcome::Kind::Several) return std::nullopt;
    if (outcome.kind == SplitOutcome::Kind::None) {
      piece.whole = std::move(anchors.tree);
    } else {
      SplitPoint& point = *outcome.point;
      piece.split = true;
      piece.prefix = regex::make_concatenation(std::move(point.prefix));
      piece.piece = std::move(point.piece);
      piece.suffix = regex::make_concatenation(std::move(point.suffix));
      piece.count = point.count;
      piece.chunk = split_chunk_size(point.count);
      any_split = true;
    }
    pieces.push_back(std::move(piece));
  }
  // The cut cannot express bounds, so they must follow from the alternatives: if the shortest has
  // minimum 3, minLength 3 passes and 4 does not. A maxLength that is to be kept must likewise
  // cover the longest alternative.
  const bool length_kept = too_complex || (all_bounded && spec.max_length && greatest_max <= *spec.max_length);
  if (!any_split || spec.min_length > least_min || !length_kept) return std::nullopt;
  return pieces;
}

}  // namespace quarvel::import::json_schema
