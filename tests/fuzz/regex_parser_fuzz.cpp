// Fuzz target for the regular-expression parser. The first byte picks the
// flags, the rest is the pattern. Beyond "no crash", it checks the canonical
// shapes of every tree and that escaped text reads back as its literal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/regex/escape.hpp"
#include "platform/regex/parser.hpp"
#include "platform/regex/utf8_ranges.hpp"

namespace {

using namespace quarvel::platform::regex;

void require(bool condition) {
  if (!condition) std::abort();
}

// Ranges must be sorted, disjoint and non-adjacent. Byte classes stop at 0xFF; the others stop at
// 0x10FFFF and may not begin or end on a surrogate.
void check_class(const CharClass& cls) {
  const std::uint32_t top = cls.bytes ? 0xFF : 0x10FFFF;
  for (std::size_t i = 0; i < cls.ranges.size(); ++i) {
    const ClassRange& r = cls.ranges[i];
    require(r.lo <= r.hi && r.hi <= top);
    if (!cls.bytes) {
      require(!(r.lo >= 0xD800 && r.lo <= 0xDFFF) && !(r.hi >= 0xD800 && r.hi <= 0xDFFF));
      // The width limit keeps the enumeration cheap. Each sequence stands for the product of its
      // byte-range widths: U+0080 to U+07FF as C2-DF then 80-BF gives 30 * 64 = 1920, the size of
      // the range.
      if (r.hi - r.lo < 0x1000) {
        std::size_t covered = 0;
        for (const Utf8Sequence& seq : utf8_sequences(r.lo, r.hi)) {
          std::size_t product = 1;
          for (std::size_t k = 0; k < seq.length; ++k) product *= seq.ranges[k].hi - seq.ranges[k].lo + 1u;
          covered += product;
        }
        std::size_t surrogates = 0;
        // A range can span the surrogates though neither end is one, and they have no UTF-8 form.
        // U+D7FF to U+E000 holds 2050 values, less 2048 surrogates, so 2 must be covered.
        if (r.lo <= 0xDFFF && r.hi >= 0xD800) {
          surrogates = std::min<std::uint32_t>(r.hi, 0xDFFF) - std::max<std::uint32_t>(r.lo, 0xD800) + 1;
        }
        require(covered == r.hi - r.lo + 1 - surrogates);
      }
    }
    // Touching ranges fail as well: a-c followed by d-f has to arrive as a-f.
    if (i > 0) require(cls.ranges[i - 1].hi + 1 < r.lo);
  }
}

void check_tree(const Node& root) {
  walk_tree(root, [](const Node& node) {
    switch (node.kind) {
      case NodeKind::Empty: require(node.children.empty()); break;
      case NodeKind::Literal: require(!node.literal.empty()); break;
      case NodeKind::Class: check_class(node.char_class); break;
      case NodeKind::Look: break;
      case NodeKind::Repetition:
        require(node.children.size() == 1);
        // With no max there is no upper bound to compare.
        require(!node.max || node.min <= *node.max);
        break;
      case NodeKind::Capture: require(node.children.size() == 1); break;
      case NodeKind::Concatenation:
        require(node.children.size() >= 2);
        for (std::size_t i = 0; i < node.children.size(); ++i) {
          // Nested concatenations must be flattened and neighbouring literals merged, so equal
          // text has one shape.
          require(node.children[i].kind != NodeKind::Concatenation &&
                  node.children[i].kind != NodeKind::Empty);
          if (i > 0) {
            require(node.children[i].kind != NodeKind::Literal ||
                    node.children[i - 1].kind != NodeKind::Literal);
          }
        }
        break;
      case NodeKind::Alternation:
        require(node.children.size() >= 2);
        for (const Node& child : node.children) require(child.kind != NodeKind::Alternation);
        break;
    }
  });
  Node copy = clone_tree(root);
  require(copy == root);
  require(debug_string(copy) == debug_string(root));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ParseOptions options;
  const std::uint8_t flags = data[0];
  options.case_insensitive = flags & 1;
  options.multi_line = flags & 2;
  options.crlf = flags & 4;
  options.dot_matches_new_line = flags & 8;
  // This bit is inverted, so a zero flag byte leaves Unicode mode on.
  options.unicode = !(flags & 16);
  if (flags & 32) options.nest_limit = 5;
  std::string pattern(reinterpret_cast<const char*>(data + 1), size - 1);

  ParseResult result = parse_regex(pattern, options);
  if (result.ok()) {
    check_tree(*result.tree);
  } else {
    // An offset equal to the size is valid and points at the end of the pattern.
    require(result.error.offset <= pattern.size());
    require(!result.error.display().empty());
  }

  // Escaped text is one literal of the same bytes whenever the text is UTF-8.
  options.case_insensitive = false;
  ParseResult escaped = parse_regex(escape_meta(pattern), options);
  if (!escaped.ok()) {
    // The message is matched exactly, so rewording it in the parser breaks this check.
    require(escaped.error.message == "pattern is not valid UTF-8");
  } else {
    // An empty pattern gives an Empty node, because check_tree forbids empty literals.
    require(pattern.empty() ? escaped.tree->kind == NodeKind::Empty
                            : escaped.tree->kind == NodeKind::Literal && escaped.tree->literal == pattern);
  }
  return 0;
}
