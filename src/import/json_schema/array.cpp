/*
 * Chooses, for one array schema, the cheapest grammar form that still matches exactly its texts.
 * `lower_array` tries the forms in a fixed order: counts that cannot be met, tuples, pattern or
 * format strings, other plain strings, and last a bracketed separated list that takes whatever the
 * earlier ones declined. The terminal forms register freshly named terminals on the lowerer and
 * return references to them, while the list and tuple forms return a plain expression for the
 * caller to embed. Item expressions are move-only in use: a helper that needs an item twice clones
 * it first and moves the original last.
 */
#include "import/json_schema/array.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "import/json_schema/combinators/dispatch.hpp"
#include "import/json_schema/format.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/pattern_splitting.hpp"
#include "import/json_schema/pattern_string.hpp"
#include "import/json_schema/pattern_translation.hpp"
#include "import/json_schema/string.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/errors.hpp"
#include "platform/regex/parser.hpp"
#include "platform/saturating.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::RepeatQuantifier;
using grammar::SeparatedItem;

// Above this many leading items the minimum is one counted slot instead of
// copies written out: a large `minItems` must not make a list as long as the
// count (the two forms match the same texts).
constexpr std::uint64_t MAX_SPELLED_OUT_ITEMS = 16;

GrammarExpr separated(std::vector<SeparatedItem> items, bool allow_empty) {
  return grammar::separated_sequence_expr(std::move(items), item_separator_expr(), allow_empty);
}

GrammarExpr bracketed(GrammarExpr body) {
  return grammar::seq_expr({grammar::literal_expr("["), std::move(body), grammar::literal_expr("]")});
}

// Clones the item, so a caller can still move the original afterwards; callers must therefore call
// this before that move.
GrammarExpr separator_then(const GrammarExpr& item) {
  return grammar::seq_expr({item_separator_expr(), grammar::grammar_expr_clone(item)});
}

bool is_never(const Schema& schema) { return schema.kind == SchemaKind::Never; }

// A node that can only be a string: the shapes that make the whole array one
// terminal look at these items alone. The string-item stage also wants no
// numeric constraints and no `not`; the scalar-item test does not look at
// those.
bool string_only_item(const Schema& item, bool strict) {
  // The tests run from shape to type: a schema with an enum, a const or a combinator is refused
  // even if it says `type: string`, since the string spec alone would not describe it. A missing
  // or empty type list is refused too, because such a node may admit other kinds of value.
  if (item.kind != SchemaKind::Node) return false;
  const SchemaNode& node = *item.node;
  if (node.enum_values || node.const_value || node.object_spec || node.array_spec) return false;
  if (strict && (node.number_spec || node.not_schema)) return false;
  if (!node.any_of.empty() || !node.one_of.empty() || !node.all_of.empty()) return false;
  if (!node.types || node.types->empty() || !node.string_spec) return false;
  return std::all_of(node.types->begin(), node.types->end(), [](JsonType t) { return t == JsonType::String; });
}

// An item expression with the terminal mode that must be in force when the array terminal around
// it is added.
struct ScalarItem {
  GrammarExpr expr;
  std::uint8_t mode;
};

// Runs only after `string_item_array` has declined, so it mostly sees strings with neither pattern
// nor recognized format. Returning nothing sends the array on to the separated list.
std::optional<ScalarItem> scalar_array_item(SchemaLowerer& lowerer, const Schema& item) {
  if (!string_only_item(item, false)) return std::nullopt;
  const StringSpec& spec = *item.node->string_spec;
  if (spec.pattern) {
    if (lowerer.options.pellucidor_compat || split_string_pattern(lowerer, spec)) return std::nullopt;
    // The regex built below carries the pattern alone, so a length bound or a format beside it
    // would be lost; such items are declined instead.
    if (spec.min_length > 0 || spec.max_length || spec.format) return std::nullopt;
    return ScalarItem{
        grammar::regex_expr(quoted_constraint_text(translate_alternation_pattern(*spec.pattern, PATTERN_MODE_VALUE))),
        TERMINAL_MODE_PATTERN};
  }
  if (std::optional<std::string> format = lowering_format_text(spec)) {
    if (spec.max_length || spec.min_length > 0) return std::nullopt;
    return ScalarItem{grammar::regex_expr(quoted_constraint_text(*format)), TERMINAL_MODE_PATTERN};
  }
  // A longer bounded string is chunked into rules, which no terminal can
  // hold.
  const std::uint64_t chunk = lowerer.options.string_repeat_chunk;
  // No upper bound always fits. Otherwise the limit is the larger of the option and 64, or the
  // chunk size if that is greater: with the option at 32 and a chunk of 256, a maximum of 60 fits
  // by the first test, 200 by the second, and 300 does not fit.
  const bool fits = !spec.max_length ||
                    *spec.max_length <= std::max<std::uint64_t>(lowerer.options.terminalize_bounded_string_max, 64) ||
                    (*spec.max_length <= chunk && spec.min_length <= std::max<std::uint64_t>(chunk, 1));
  if (!fits) return std::nullopt;
  return ScalarItem{lower_bounded_string(lowerer, spec), TERMINAL_MODE_OTHER};
}

using platform::saturating_add;
using platform::saturating_mul;

// The first item with the opening bracket, and each further item with the
// separator before it: two terminals whose size does not grow with the
// item count.
GrammarExpr contextual_item_array(SchemaLowerer& lowerer, GrammarExpr item, std::uint64_t min,
                                  std::optional<std::uint64_t> max) {
  // Must come first: with a maximum of 0 the `*max - 1` below would wrap around, and the two
  // terminals would be added for nothing.
  if (max && *max == 0) return grammar::literal_expr("[]");
  std::string first = fresh_name(lowerer, "contextual_array_first_item");
  add_terminal(lowerer, first, grammar::seq_expr({grammar::literal_expr("["), grammar::grammar_expr_clone(item)}));
  std::string next = fresh_name(lowerer, "contextual_array_next_item");
  add_terminal(lowerer, next, grammar::seq_expr({grammar::regex_expr(", "), std::move(item)}));
  std::vector<GrammarExpr> parts;
  parts.push_back(grammar::ref_expr(first));
  if (max) {
    // The first item is already placed, so both counts drop by one: 3 to 5000 items become the
    // first terminal and then 2 to 4999 of the next one. A minimum of 0 is also written as 0 here,
    // and the empty array is added further down.
    parts.push_back(grammar::repeat_expr(RepeatQuantifier::counted(min > 0 ? min - 1 : 0, *max - 1), grammar::ref_expr(next)));
  } else {
    // Without a maximum, a minimum of 4 becomes exactly 3 further items and then any number more;
    // minimums of 0 and 1 need only the open repeat.
    if (min > 1) parts.push_back(grammar::repeat_expr(RepeatQuantifier::counted(min - 1, min - 1), grammar::ref_expr(next)));
    parts.push_back(grammar::repeat_expr(RepeatQuantifier::zero_or_more(), grammar::ref_expr(next)));
  }
  parts.push_back(grammar::literal_expr("]"));
  GrammarExpr items = json_schema::seq_expr(std::move(parts));
  // The sequence built above holds at least one item, so a minimum of 0 needs the separate "[]"
  // alternative.
  if (min > 0) return items;
  std::vector<GrammarExpr> alternatives;
  alternatives.push_back(grammar::literal_expr("[]"));
  alternatives.push_back(std::move(items));
  return json_schema::choice_expr(std::move(alternatives));
}

// Arrays of pattern or format strings: the whole array in one terminal
// while that stays small, else the contextual pair. Declines (no
// expression) for every other item, for a pattern the splitter cuts, and for
// strings without either, which the scalar-item stage takes.
std::optional<GrammarExpr> string_item_array(SchemaLowerer& lowerer, const ArraySpec& spec) {
  const Schema& item_schema = *spec.items;
  if (!string_only_item(item_schema, true)) return std::nullopt;
  const StringSpec& strings = *item_schema.node->string_spec;
  const std::uint64_t min = spec.min_items;
  const std::optional<std::uint64_t> max = spec.max_items;
  std::optional<GrammarExpr> result;
  with_terminal_mode(lowerer, TERMINAL_MODE_PATTERN, [&] {
    // The returns inside this lambda leave only the lambda: `result` stays empty, which the caller
    // reads as declined.
    if (split_string_pattern(lowerer, strings)) return;
    std::optional<std::uint64_t> cost;
    if (strings.pattern) {
      // The cost may still be empty here, for a pattern with no usable bound; the choice below
      // then falls back to the item count, as it does for formats.
      cost = pattern_length_cost(strings.max_length, *strings.pattern);
    } else if (!recognized_format_regex(strings.format)) {
      return;
    }
    GrammarExpr item = lower_string_format(lowerer, strings, false);
    // With a cost, the product decides: a cost of 100 and a maximum of 50 compare 5000 with the
    // limit, and a missing or zero maximum counts as one item. The product saturates, so a huge
    // count lands above the limit instead of wrapping below it. Without a cost, only a maximum
    // above the repeat chunk (at least 2) chooses the pair.
    const bool contextual =
        cost ? saturating_mul(*cost, max ? std::max<std::uint64_t>(*max, 1) : 1) >
                   lowerer.options.pattern_max_length_complexity_limit
             : max && *max > std::max<std::uint64_t>(lowerer.options.repeat_chunk, 2);
    if (contextual) {
      result = contextual_item_array(lowerer, std::move(item), min, max);
    } else if (max && *max == 0) {
      // Handled apart because the bounded terminal computes `max - 1`, which would wrap at 0.
      result = grammar::seq_expr({grammar::literal_expr("["), grammar::literal_expr("]")});
    } else if (max) {
      result = bounded_scalar_array_terminal(lowerer, std::move(item), min, *max);
    } else {
      result = unbounded_scalar_array_terminal(lowerer, std::move(item), min);
    }
  });
  return result;
}

// The items the alternatives of lengths `min` to `longest` spell out, and
// the tail's leading ones; `longest` is at most the document's size, so the
// sum cannot overflow.
void check_tuple_item_copies(std::uint64_t min, std::uint64_t longest, std::uint64_t tail_items) {
  // Sums the lengths from `min` to `longest`: for 1 to 3 that is (1 + 3) * 3 / 2 = 6 copies, plus
  // 3 for a tail after three leading items, so 9. When `min` exceeds `longest` no fixed length is
  // spelled out, and the guard keeps the unsigned subtraction from wrapping.
  const std::uint64_t copies = min > longest ? tail_items : (min + longest) * (longest - min + 1) / 2 + tail_items;
  if (copies <= MAX_TUPLE_ITEM_COPIES) return;
  throw ConstraintError::grammar_parse("tuple lowering needs " + std::to_string(copies) +
                                       " item copies, above the limit MAX_TUPLE_ITEM_COPIES of " +
                                       std::to_string(MAX_TUPLE_ITEM_COPIES));
}

GrammarExpr lower_tuple(SchemaLowerer& lowerer, const ArraySpec& spec) {
  const std::uint64_t prefix = spec.prefix_items.size();
  const std::uint64_t min = spec.min_items;
  // A tail needs an item schema that can match and a maximum that leaves room past the prefix: two
  // prefix items with a maximum of 2 have none.
  const bool tail = !is_never(*spec.items) && (!spec.max_items || *spec.max_items > prefix);
  const std::uint64_t longest = spec.max_items ? std::min(prefix, *spec.max_items) : prefix;
  if (!tail && longest < min) return grammar::choice_expr({});
  check_tuple_item_copies(min, longest, tail ? prefix : 0);
  // Each prefix schema is lowered once and copied into every alternative
  // that holds it: the copies match the same texts as fresh lowerings, and
  // the work stays linear in the number of schemas lowered.
  std::vector<GrammarExpr> lowered;
  lowered.reserve(prefix);
  for (const Schema& schema : spec.prefix_items) lowered.push_back(lower_schema(lowerer, schema));
  auto first_items = [&](std::uint64_t count) {
    std::vector<SeparatedItem> items;
    items.reserve(count + 1);
    for (std::uint64_t i = 0; i < count; ++i) items.push_back({grammar::grammar_expr_clone(lowered[i]), std::nullopt});
    return items;
  };
  std::vector<GrammarExpr> alternatives;
  // With three prefix items, a minimum of 1 and a maximum of 2, this adds lengths 1 and 2. If the
  // minimum lies beyond the prefix the loop adds nothing and the tail is the only alternative.
  for (std::uint64_t length = min; length <= longest; ++length) {
    alternatives.push_back(length == 0 ? grammar::epsilon_expr() : separated(first_items(length), false));
  }
  if (tail) {
    GrammarExpr item = lower_schema(lowerer, *spec.items);
    // At least one tail item, because the loop above already covers the array that ends with the
    // prefix. With two prefix items, 5 to 6 items give a tail of 3 to 4; `tail` implies the
    // maximum exceeds the prefix, so the subtraction below cannot wrap.
    std::uint64_t at_least = std::max<std::uint64_t>(min > prefix ? min - prefix : 0, 1);
    std::optional<std::uint64_t> at_most;
    if (spec.max_items) at_most = *spec.max_items - prefix;
    std::vector<SeparatedItem> items = first_items(prefix);
    items.push_back({std::move(item), RepeatQuantifier::counted(at_least, at_most)});
    alternatives.push_back(separated(std::move(items), false));
  }
  return json_schema::choice_expr(std::move(alternatives));
}

}  // namespace

std::optional<std::uint64_t> pattern_length_cost(std::optional<std::uint64_t> max_length, std::string_view pattern) {
  namespace regex = platform::regex;
  regex::ParseResult parsed = regex::parse_regex(pattern, regex::ParseOptions::schema_pattern());
  if (!parsed.ok()) return std::nullopt;
  regex::Node tree = normalize_pattern_anchors(std::move(*parsed.tree)).tree;
  // This first pass, with a bound of 0, is read only for whether the pattern is bounded and for
  // its longest match.
  const PatternCost unbudgeted = pattern_max_length_cost(tree, 0);
  // A declared maximum is enough by itself: an unbounded pattern still gets a cost when
  // `max_length` is present.
  if (!max_length && !unbudgeted.bounded) return std::nullopt;
  const std::uint64_t bound = max_length ? *max_length : unbudgeted.max_len;
  // With a bound of 10 and a pattern cost of 40 the result is 40 + 10 + 3 = 53.
  return saturating_add(saturating_add(pattern_max_length_cost(tree, bound).cost, bound), 3);
}

GrammarExpr separated_items_expr(GrammarExpr item, std::uint64_t min, std::optional<std::uint64_t> max) {
  if (max && *max == 0) return grammar::epsilon_expr();
  std::vector<SeparatedItem> items;
  if (max) {
    items.push_back({std::move(item), RepeatQuantifier::counted(min, max)});
    return separated(std::move(items), min == 0);
  }
  if (min == 0) {
    items.push_back({std::move(item), RepeatQuantifier::zero_or_more()});
    return separated(std::move(items), true);
  }
  // A minimum of 16 is still written out as copies; 17 is the first to take the counted slot.
  if (min > MAX_SPELLED_OUT_ITEMS) {
    items.push_back({std::move(item), RepeatQuantifier::counted(min, std::nullopt)});
    return separated(std::move(items), false);
  }
  // A minimum of 3 gives three single items and then a repeated one, cloned from `item` before the
  // last use moves it.
  for (std::uint64_t i = 0; i < min; ++i) items.push_back({grammar::grammar_expr_clone(item), std::nullopt});
  items.push_back({std::move(item), RepeatQuantifier::zero_or_more()});
  return separated(std::move(items), false);
}

GrammarExpr bounded_scalar_array_terminal(SchemaLowerer& lowerer, GrammarExpr item, std::uint64_t min,
                                          std::uint64_t max) {
  std::string name = fresh_name(lowerer, "bounded_scalar_array");
  // The first item stands outside the repeat: 2 to 5 items become an item and then 1 to 4 of
  // separator and item. Minimums of 0 and 1 give the same repeat, and the optional wrapper below
  // tells them apart.
  std::uint64_t rest_min = min > 0 ? min - 1 : 0;
  GrammarExpr rest = grammar::repeat_expr(RepeatQuantifier::counted(rest_min, max - 1), separator_then(item));
  GrammarExpr inner = grammar::seq_expr({std::move(item), std::move(rest)});
  if (min == 0) inner = grammar::repeat_expr(RepeatQuantifier::optional(), std::move(inner));
  add_terminal(lowerer, name, bracketed(std::move(inner)));
  return grammar::ref_expr(name);
}

GrammarExpr unbounded_scalar_array_terminal(SchemaLowerer& lowerer, GrammarExpr item, std::uint64_t min) {
  std::string name = fresh_name(lowerer, "unbounded_scalar_array");
  // Built before `item` is moved in either branch below, since it clones it.
  GrammarExpr tail = grammar::repeat_expr(RepeatQuantifier::optional(),
                                          grammar::repeat_expr(RepeatQuantifier::one_or_more(), separator_then(item)));
  GrammarExpr inner;
  if (min == 0) {
    inner = grammar::repeat_expr(RepeatQuantifier::optional(), grammar::seq_expr({std::move(item), std::move(tail)}));
  } else {
    std::vector<GrammarExpr> parts;
    // A minimum of 3 gives the item, two copies with separators, and the open tail. The original
    // item goes to the front only after the copies are made from it.
    std::uint64_t copies = min - 1;
    if (copies > MAX_SPELLED_OUT_ITEMS) {
      parts.push_back(grammar::repeat_expr(RepeatQuantifier::counted(copies, copies), separator_then(item)));
    } else {
      for (std::uint64_t i = 0; i < copies; ++i) parts.push_back(separator_then(item));
    }
    parts.insert(parts.begin(), std::move(item));
    parts.push_back(std::move(tail));
    inner = grammar::seq_expr(std::move(parts));
  }
  add_terminal(lowerer, name, bracketed(std::move(inner)));
  return grammar::ref_expr(name);
}

GrammarExpr lower_array(SchemaLowerer& lowerer, const ArraySpec& spec) {
  const std::uint64_t min = spec.min_items;
  const std::optional<std::uint64_t> max = spec.max_items;
  // Later steps rely on this check: the counted repeats need a minimum no larger than the maximum.
  if (max && *max < min) return grammar::choice_expr({});
  if (!spec.prefix_items.empty()) return bracketed(lower_tuple(lowerer, spec));
  if (std::optional<GrammarExpr> strings = string_item_array(lowerer, spec)) return std::move(*strings);
  const Schema& item = *spec.items;
  const std::uint64_t chunk = std::max<std::uint64_t>(lowerer.options.repeat_chunk, 2);
  // Maximums of 0 and 1 go to the list below, as does an unbounded array with a minimum above 0;
  // this is why the unbounded call can pass 0.
  if ((max && *max >= 2 && *max <= chunk) || (!max && min == 0)) {
    if (std::optional<ScalarItem> scalar = scalar_array_item(lowerer, item)) {
      GrammarExpr result;
      with_terminal_mode(lowerer, scalar->mode, [&] {
        result = max ? bounded_scalar_array_terminal(lowerer, std::move(scalar->expr), min, *max)
                     : unbounded_scalar_array_terminal(lowerer, std::move(scalar->expr), 0);
      });
      return result;
    }
  }
  return bracketed(separated_items_expr(lower_schema(lowerer, item), min, max));
}

}  // namespace quarvel::import::json_schema
