/*
 * Builds the grammar expression of a JSON string value that has to match a pattern.
 * lower_pattern_constrained_string draws a name and tries its shapes in a fixed order; a helper
 * that returns none passes control on to the next shape, and lower_pattern_string_format takes
 * what is left. That method picks a base expression and intersects it with the length and format
 * texts. The lowerer is the shared state: it collects the rules and terminals and hands out the
 * fresh names, so reordering the calls can change the names.
 */
#include "import/json_schema/pattern_string.hpp"

#include <vector>

#include "import/json_schema/format.hpp"
#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/options.hpp"
#include "import/json_schema/pattern_expr.hpp"
#include "import/json_schema/pattern_rules.hpp"
#include "import/json_schema/pattern_splitting.hpp"
#include "import/json_schema/pattern_translation.hpp"
#include "import/json_schema/string.hpp"
#include "import/json_schema/string_lowering.hpp"

namespace quarvel::import::json_schema {
namespace {

namespace regex = platform::regex;
using grammar::RepeatQuantifier;
using regex::Node;
using regex::NodeKind;

PatternPartitionKey partition_key(const StringSpec& spec) {
  return {spec.min_length, spec.max_length, spec.pattern, spec.format};
}

// Passes the raw pattern on, because translate_alternation_pattern does its own expansion.
// `spec.pattern` must be set, and a pattern that does not parse throws.
GrammarExpr regex_fallback(const StringSpec& spec) {
  return grammar::regex_expr(quoted_constraint_text(translate_alternation_pattern(*spec.pattern, PATTERN_MODE_VALUE)));
}

// Steps that pick the base expression of a pattern.
GrammarExpr pattern_base_expr(SchemaLowerer& lowerer, const StringSpec& spec, const std::string& expanded,
                              bool use_pattern_parts) {
  if (!use_pattern_parts) return regex_fallback(spec);
  Node tree = parse_expanded_pattern(expanded);
  // In compat mode such a class keeps the regex form whatever its anchors, so this test comes
  // before the anchors are looked at.
  if (pellucidor_compat_enabled() && pattern_is_whitespace_class(tree)) return regex_fallback(spec);
  AnchorResult anchors = normalize_pattern_anchors(tree);
  // With both sides anchored there are no free characters to add, and the quoted regex text covers
  // the whole value.
  if (anchors.anchored_start && anchors.anchored_end) return regex_fallback(spec);
  auto parts = pattern_expr_alternatives(lowerer, tree);
  if (!parts) return regex_fallback(spec);
  return json_schema::choice_expr(lower_string_pattern_parts(lowerer, std::move(*parts)));
}

std::optional<std::string> length_text(const SchemaLowerer& lowerer, const StringSpec& spec, const std::string& expanded) {
  if (!spec.max_length && spec.min_length == 0) return std::nullopt;
  const std::string& c = pattern_string_char_text(PATTERN_MODE_VALUE);
  if (expand_ecma_shorthand_classes(expanded) == ".*") return repeat_regex_text(c, spec.min_length, spec.max_length);
  const JsonSchemaOptions& options = lowerer.options;
  // Bounds 2 and 5 give a text for 2 to 5 characters when the price is accepted, and for 2 or more
  // when maxLength is dropped.
  if (!spec.max_length || !options.preserve_pattern_max_length ||
      pattern_max_length_complexity(expanded, *spec.max_length) > options.pattern_max_length_complexity_limit) {
    // A zero minimum gets here only together with a dropped maxLength, which leaves nothing to
    // constrain.
    if (spec.min_length == 0) return std::nullopt;
    return repeat_regex_text(c, spec.min_length, std::nullopt);
  }
  return repeat_regex_text(c, spec.min_length, spec.max_length);
}

// The alternatives of one split entry: prefix, k chunks, a tail; every count
// 0..n of the piece in exactly one of them.
bool add_split_alternatives(SchemaLowerer& lowerer, const PatternPiece& entry, const PatternPartitionKey& key,
                            std::vector<GrammarExpr>& out) {
  // All three parts are translated before the first piece is lowered, so a refusal adds no piece
  // for this entry and leaves `out` as it was.
  auto p = translate_pattern_node_expr(lowerer, entry.prefix);
  if (!p) return false;
  auto s = translate_pattern_node_expr(lowerer, entry.piece);
  if (!s) return false;
  auto x = translate_pattern_node_expr(lowerer, entry.suffix);
  if (!x) return false;
  // With n = 500 and c = 16, q is 31 and the remainder 4. The alternative for k = 2 covers 32 to
  // 47 copies, and the last one, k = 31, covers 496 to 500; a count of 40 is therefore two chunks
  // and a tail of 8.
  const std::uint64_t n = entry.count, c = entry.chunk;
  auto repeat = [&](std::uint64_t lo, std::uint64_t hi) {
    return grammar::repeat_expr(RepeatQuantifier::counted(lo, hi), grammar::grammar_expr_clone(*s));
  };
  // The prefix holds the opening quote and the tails hold the closing one, so each sequence below
  // has one of each however many chunks lie between.
  GrammarExpr prefix = lower_complex_pattern_piece(lowerer, "prefix", seq_of(dq(), std::move(*p)), key);
  GrammarExpr chunk = lower_complex_pattern_piece(lowerer, "chunk", repeat(c, c), key);
  // The tail stops at c - 1 copies because c of them are already the next k with an empty tail;
  // allowing c would derive that count twice. The suffix is cloned here since the final tail still
  // needs it.
  GrammarExpr full_tail =
      lower_complex_pattern_piece(lowerer, "full_tail", seq_of(repeat(0, c - 1), grammar::grammar_expr_clone(*x), dq()), key);
  // When c divides n the remainder is 0 and this tail is just the suffix and the quote: n = 24
  // with c = 8 ends in three chunks exactly.
  GrammarExpr final_tail = lower_complex_pattern_piece(lowerer, "final_tail", seq_of(repeat(0, n % c), std::move(*x), dq()), key);
  const std::uint64_t q = n / c;
  for (std::uint64_t k = 0; k <= q; ++k) {
    std::vector<GrammarExpr> items;
    items.push_back(grammar::grammar_expr_clone(prefix));
    for (std::uint64_t i = 0; i < k; ++i) items.push_back(grammar::grammar_expr_clone(chunk));
    items.push_back(grammar::grammar_expr_clone(k < q ? full_tail : final_tail));
    out.push_back(json_schema::seq_expr(std::move(items)));
  }
  return true;
}

std::optional<GrammarExpr> split_body(SchemaLowerer& lowerer, const StringSpec& spec, const std::vector<PatternPiece>& entries) {
  const PatternPartitionKey key = partition_key(spec);
  std::vector<GrammarExpr> alternatives;
  for (const PatternPiece& entry : entries) {
    if (entry.split) {
      if (!add_split_alternatives(lowerer, entry, key, alternatives)) return std::nullopt;
      continue;
    }
    auto piece = translate_pattern_node_expr(lowerer, entry.whole);
    // One part that cannot be translated drops the split for the whole pattern, and the caller
    // goes on to its other shapes.
    if (!piece) return std::nullopt;
    alternatives.push_back(lower_complex_pattern_piece(lowerer, "passthrough", seq_of(dq(), std::move(*piece), dq()), key));
  }
  return json_schema::choice_expr(std::move(alternatives));
}

// A rule over the pattern parts when an alternative is open at the start;
// none when every alternative is anchored there.
std::optional<GrammarExpr> open_start_body(SchemaLowerer& lowerer, const StringSpec& spec) {
  Node tree = parse_expanded_pattern(expand_ecma_shorthand_classes(*spec.pattern));
  std::vector<TranslatedAlternative> alternatives = translate_pattern_alternatives(tree);
  bool all_anchored = true;
  for (const auto& alternative : alternatives) all_anchored = all_anchored && alternative.anchored_start;
  if (all_anchored) return std::nullopt;
  std::vector<GrammarExpr> parts;
  // One alternative open at the start is enough to get here, and the anchored ones are then
  // lowered along with it.
  lower_constrained_pattern_parts(lowerer, alternatives, parts);
  return json_schema::choice_expr(std::move(parts));
}

}  // namespace

// The group keeps an alternation between the quotes: without it a|b would read as a quote and a,
// or b and a quote.
std::string quoted_constraint_text(const std::string& regex) { return "\"(?:" + regex + ")\""; }

bool pattern_is_whitespace_class(const Node& tree) {
  // Peels captures and repetitions in any nesting, so (\s+)* is judged by its inner class alone.
  const Node* node = &tree;
  while (node->kind == NodeKind::Capture || node->kind == NodeKind::Repetition) node = &node->children.front();
  if (node->kind != NodeKind::Class) return false;
  const auto& cls = node->char_class;
  if (is_non_whitespace_class(cls)) return true;
  // The whitespace class: every one of the 24 whitespace characters and
  // none of the non-whitespace samples.
  regex::CharClass complement;
  // `next` is the first code point not yet covered, which needs ranges in ascending order. Ranges
  // 9-13 and 32-32 yield the gaps 0-8 and 14-31, then 33 to the end.
  std::uint32_t next = 0;
  for (const auto& range : cls.ranges) {
    if (range.lo > next) complement.ranges.push_back({next, range.lo - 1});
    next = range.hi + 1;
  }
  // A last range that reaches 0x10FFFF leaves `next` one above it, and no tail is added.
  if (next <= 0x10FFFF) complement.ranges.push_back({next, 0x10FFFF});
  return !cls.bytes && is_non_whitespace_class(complement);
}

GrammarExpr lower_pattern_string_format(SchemaLowerer& lowerer, const StringSpec& spec, bool use_pattern_parts,
                                        const std::optional<std::string>& format_text) {
  // Comes before the pattern is parsed, so contradictory bounds give the empty choice even for a
  // pattern that would throw.
  if (spec.max_length && *spec.max_length < spec.min_length) return grammar::choice_expr({});
  const std::string expanded = expand_ecma_shorthand_classes(*spec.pattern);
  GrammarExpr base = pattern_base_expr(lowerer, spec, expanded, use_pattern_parts);
  std::vector<std::string> constraints;
  if (auto length = length_text(lowerer, spec, expanded)) constraints.push_back(std::move(*length));
  if (format_text) constraints.push_back(*format_text);
  return intersect_string_constraints(lowerer, std::move(base), constraints);
}

GrammarExpr lower_pattern_constrained_string(SchemaLowerer& lowerer, const StringSpec& spec,
                                             const std::optional<std::string>& format_text) {
  if (spec.max_length && *spec.max_length < spec.min_length) return grammar::choice_expr({});
  GrammarExpr result;
  with_terminal_mode(lowerer, TERMINAL_MODE_PATTERN, [&] {
    // Drawn once, ahead of the names of the pieces, and used by whichever shape succeeds. A
    // minLength alone does not make the name a bounded one.
    std::string name = fresh_name(lowerer, spec.max_length ? "json_string_constrained_bounded" : "json_string_constrained");
    if (auto entries = split_string_pattern(lowerer, spec)) {
      if (auto body = split_body(lowerer, spec, *entries)) {
        // A rule, not a terminal, because the body is made of references to terminals; the chain
        // further down is itself one terminal.
        add_rule(lowerer, name, std::move(*body));
        result = ref_expr(name);
        return;
      }
    }
    if (!spec.max_length && spec.min_length == 0) {
      if (auto body = open_start_body(lowerer, spec)) {
        add_rule(lowerer, name, std::move(*body));
        result = ref_expr(name);
        return;
      }
    }
    add_terminal(lowerer, name, lower_pattern_string_format(lowerer, spec, true, format_text));
    result = ref_expr(name);
  });
  return result;
}

}  // namespace quarvel::import::json_schema
