// Pattern analysis of the JSON Schema string lowering: the text rewrite that
// runs before a `pattern` is parsed, and the questions the lowering asks of
// the parsed tree. Stateless; trees come from the platform regex parser.
//
// - `expand_ecma_shorthand_classes` spells \d and \w as ASCII classes (the
//   parser would read them as Unicode classes); everything else is copied.
// - `normalize_pattern_anchors` takes leading and trailing start/end anchors
//   off, also from every branch of a top-level alternation when all carry
//   one, and reports them as two flags. A start or end of text left inside
//   a branch's concatenation holds only where the items beyond it match the
//   empty text: they are dropped and the anchor is reported as the branch's
//   own, or the branch becomes the empty alternation (nothing matches) when
//   one of them cannot be empty. Any other assertion stays in the tree.
// - Length bounds count characters and saturate at 2^64-1; they fail (none)
//   on a literal that is not UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/regex/parse_tree.hpp"

namespace quarvel::import::json_schema {

std::string expand_ecma_shorthand_classes(std::string_view pattern);

struct AnchorResult {
  platform::regex::Node tree;
  bool anchored_start = false;
  bool anchored_end = false;
};
AnchorResult normalize_pattern_anchors(platform::regex::Node tree);

bool pattern_is_nullable(const platform::regex::Node& tree);

struct PatternLengthBounds {
  bool bounded = true;
  std::uint64_t maximum = 0;  // meaningful only when bounded
  std::uint64_t minimum = 0;
};
std::optional<PatternLengthBounds> pattern_length_bounds(const platform::regex::Node& tree);

// The 24 whitespace code points of the pattern classes (U+000B is not one),
// and the characters a non-whitespace class must hold.
inline constexpr char32_t PATTERN_WHITESPACE_CODE_POINTS[] = {
    0x20,   0x0A,   0x0D,   0x09,   0x0C,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
inline constexpr char32_t NON_WHITESPACE_SAMPLES[] = {'A', '0', '_', '-', '/', 0x03C0, 0x4E2D, 0x1F600};

bool is_non_whitespace_class(const platform::regex::CharClass& cls);
bool pattern_has_non_whitespace_class(const platform::regex::Node& tree);

}  // namespace quarvel::import::json_schema
