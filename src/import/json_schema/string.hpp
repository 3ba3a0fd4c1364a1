// Pattern analysis of the JSON Schema string lowering: the text rewrite that
// runs before a `pattern` is parsed, and the questions the lowering asks of
// the parsed tree. Stateless; trees come from the platform regex parser.
//
// - `expand_ecma_shorthand_classes` spells \d and \w as ASCII classes (the
//   parser would read them as Unicode classes); everything else is copied.
// - `normalize_pattern_anchors` takes leading and trailing start/end anchors
//   off, also from every branch of a top-level alternation when all carry
//   one, and reports them as two flags.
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

bool is_non_whitespace_class(const platform::regex::CharClass& cls);
bool pattern_has_non_whitespace_class(const platform::regex::Node& tree);

}  // namespace quarvel::import::json_schema
