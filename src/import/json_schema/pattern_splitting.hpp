// Splitting of string patterns with a large bounded repetition.
//
// A pattern such as ^(ab|c){0,500}$ is one huge regex whose automaton grows
// with the count. With the split option on, each top-level alternative of an
// anchored pattern is searched for one split point, a repetition S{0,n} with
// n >= 24 whose body S has a variable, non-zero length and for which
// n x (node count of S) >= 256; the constrained-string lowering then spells
// the repetition as a chain of chunk terminals of at most c copies of S,
// c = min(n, max(8, ceil(n / 32))).
//
// `split_complex_pattern` has three outcomes: none (keep the alternative
// whole), one split point, or several (two split points in one alternative,
// which makes the caller give up splitting). The search enters captures and
// concatenations only.
//
// The cost model (`pattern_max_length_cost`) estimates what keeping
// `maxLength` inside the pattern costs; its unit is one node of the parsed
// pattern (a literal node and a class node count one each, however long the
// literal). All arithmetic saturates at 2^64-1; the estimate is one walk and
// never expands a repetition.
//
// Callers: the constrained-string lowering and the string format chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"
#include "platform/regex/parse_tree.hpp"

namespace quarvel::import::json_schema {

struct SplitPoint {
  platform::regex::Node piece;
  std::vector<platform::regex::Node> prefix;
  std::vector<platform::regex::Node> suffix;
  std::uint32_t count = 0;  // n: the alternative is prefix . piece{0,n} . suffix
};

struct SplitOutcome {
  enum class Kind : std::uint8_t { None, One, Several };
  Kind kind = Kind::None;
  std::optional<SplitPoint> point;  // present for One
};

SplitOutcome split_complex_pattern(const platform::regex::Node& tree);
bool split_worthwhile(std::uint64_t count, const platform::regex::Node& piece);
std::uint64_t pattern_node_count(const platform::regex::Node& tree);
std::uint64_t split_chunk_size(std::uint64_t count);

// One entry per top-level alternative (anchors taken off): kept whole, or cut
// at its split point.
struct PatternPiece {
  bool split = false;
  platform::regex::Node whole;  // when not split
  platform::regex::Node prefix;
  platform::regex::Node piece;
  platform::regex::Node suffix;
  std::uint64_t count = 0;
  std::uint64_t chunk = 0;
};

// None: lower the pattern whole. Fails only on a pattern that does not parse.
std::optional<std::vector<PatternPiece>> split_string_pattern(const SchemaLowerer& lowerer, const StringSpec& spec);

std::vector<platform::regex::Node> pattern_top_level_alternatives(const platform::regex::Node& tree);

struct PatternCost {
  bool bounded = true;
  std::uint64_t max_len = 0;
  std::uint64_t cost = 0;
  std::uint64_t variable_depth = 0;
  std::uint64_t min_len = 0;
  bool variable = false;
};
PatternCost pattern_max_length_cost(const platform::regex::Node& node, std::uint64_t max_length);
// Over an (expanded) pattern text; 2^64-1 when it does not parse.
std::uint64_t pattern_max_length_complexity(std::string_view pattern, std::uint64_t max_length);

}  // namespace quarvel::import::json_schema
