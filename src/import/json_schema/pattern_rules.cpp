/*
 * Wraps pattern bodies into complete JSON string expressions, quotes included, out of small named
 * terminals. An anchored start puts the body right after the opening quote. Otherwise free
 * characters come first, either inside one open-middle terminal or as repeated fixed-size chunks
 * followed by a shorter run. One road takes bodies as regex text and the other as grammar
 * expressions; both build the same shapes, apart from a compatibility shortcut for fully anchored
 * expressions.
 */
#include "import/json_schema/pattern_rules.hpp"

#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/options.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::RepeatQuantifier;

GrammarExpr free_chars() {
  return grammar::repeat_expr(RepeatQuantifier::zero_or_more(), ref_expr("JSON_STRING_CHAR"));
}

// Pattern terminal mode holds only while the rule is added, and the caller gets a reference
// instead of the body.
GrammarExpr add_pattern_rule(SchemaLowerer& lowerer, const std::string& name, GrammarExpr body) {
  with_terminal_mode(lowerer, TERMINAL_MODE_PATTERN, [&] { add_terminal(lowerer, name, std::move(body)); });
  return ref_expr(name);
}

// Every call takes a fresh name, so equal bodies still become separate rules, unlike the shared
// character terminals.
GrammarExpr new_pattern_terminal(SchemaLowerer& lowerer, const char* prefix, GrammarExpr body) {
  return add_pattern_rule(lowerer, fresh_name(lowerer, prefix), std::move(body));
}

GrammarExpr short_free_run() {
  // The chunk size is at least 1, so the subtraction cannot wrap. A size of 8 gives a run of 0 to
  // 7 characters.
  const std::uint64_t c = unanchored_pattern_prefix_chunk_size();
  return grammar::repeat_expr(RepeatQuantifier::counted(0, c - 1), ref_expr("JSON_STRING_CHAR"));
}

}  // namespace

GrammarExpr lower_pattern_body_rule(SchemaLowerer& lowerer, const std::string& text) {
  return new_pattern_terminal(lowerer, "json_string_pattern_body", grammar::regex_expr(text));
}

GrammarExpr lower_pattern_body_expr_rule(SchemaLowerer& lowerer, GrammarExpr expr) {
  return new_pattern_terminal(lowerer, "json_string_pattern_body", std::move(expr));
}

// The run before the body is shorter than one chunk, and whole chunks are left to the caller's
// repeat. With a chunk size of 8, a body that starts after 19 characters is reached by two chunks
// and a run of 3.
GrammarExpr lower_pattern_middle_rule(SchemaLowerer& lowerer, const std::string& text) {
  GrammarExpr body = lower_pattern_body_rule(lowerer, text);
  return new_pattern_terminal(lowerer, "json_string_pattern_middle", seq_of(short_free_run(), std::move(body)));
}

GrammarExpr lower_pattern_open_middle_rule(SchemaLowerer& lowerer, const std::string& text) {
  GrammarExpr body = lower_pattern_body_rule(lowerer, text);
  // The opening quote is part of this terminal, so callers must not put another one in front.
  return new_pattern_terminal(lowerer, "json_string_pattern_open_middle", seq_of(dq(), free_chars(), std::move(body)));
}

// An anchored end allows nothing between the body and the closing quote; otherwise any further
// string characters may follow.
GrammarExpr lower_pattern_end_rule(SchemaLowerer& lowerer, bool anchored_end) {
  return new_pattern_terminal(lowerer, "json_string_pattern_end", anchored_end ? dq() : seq_of(free_chars(), dq()));
}

GrammarExpr lower_pattern_prefix_chunk(SchemaLowerer& lowerer) {
  const std::uint64_t c = unanchored_pattern_prefix_chunk_size();
  return new_pattern_terminal(lowerer, "json_string_pattern_prefix_chunk",
                              grammar::repeat_expr(RepeatQuantifier::counted(c, c), ref_expr("JSON_STRING_CHAR")));
}

GrammarExpr lower_constrained_part_rule(SchemaLowerer& lowerer, const std::string& text, bool anchored_end) {
  GrammarExpr body = lower_pattern_body_rule(lowerer, text);
  GrammarExpr part = anchored_end ? seq_of(dq(), std::move(body), dq()) : seq_of(dq(), std::move(body), free_chars(), dq());
  return new_pattern_terminal(lowerer, "json_string_constrained_part", std::move(part));
}

// Appends one expression per alternative in the given order and leaves what is already in the
// output vector.
void lower_constrained_pattern_parts(SchemaLowerer& lowerer, const std::vector<TranslatedAlternative>& alternatives,
                                     std::vector<GrammarExpr>& out) {
  for (const TranslatedAlternative& alternative : alternatives) {
    if (alternative.anchored_start) {
      out.push_back(lower_constrained_part_rule(lowerer, alternative.body, alternative.anchored_end));
    } else if (unanchored_pattern_open_middle()) {
      GrammarExpr middle = lower_pattern_open_middle_rule(lowerer, alternative.body);
      // The middle is made in its own statement first, because C++ does not fix the order in which
      // arguments are evaluated and each call adds rules and takes a name.
      out.push_back(seq_of(std::move(middle), lower_pattern_end_rule(lowerer, alternative.anchored_end)));
    } else {
      GrammarExpr prefix = lower_pattern_prefix_chunk(lowerer);
      GrammarExpr middle = lower_pattern_middle_rule(lowerer, alternative.body);
      GrammarExpr end = lower_pattern_end_rule(lowerer, alternative.anchored_end);
      // Here the opening quote stands outside the terminals, since the prefix chunk may repeat and
      // the middle holds none.
      out.push_back(seq_of(dq(), grammar::repeat_expr(RepeatQuantifier::zero_or_more(), std::move(prefix)),
                           std::move(middle), std::move(end)));
    }
  }
}

GrammarExpr lower_unanchored_pattern(SchemaLowerer& lowerer, GrammarExpr expr, bool anchored_start, bool anchored_end) {
  const bool compat = pellucidor_compat_enabled();
  if (anchored_start) {
    // With compatibility on and both ends anchored, the expression stays inline: ^ab$ gives quote,
    // ab, quote, and no rule is added.
    const bool bare = compat && anchored_end;
    GrammarExpr body = bare ? std::move(expr) : lower_pattern_body_expr_rule(lowerer, std::move(expr));
    GrammarExpr part = anchored_end ? seq_of(dq(), std::move(body), dq()) : seq_of(dq(), std::move(body), free_chars(), dq());
    if (bare) return part;
    return new_pattern_terminal(lowerer, "json_string_constrained_part", std::move(part));
  }
  if (unanchored_pattern_open_middle()) {
    GrammarExpr body = lower_pattern_body_expr_rule(lowerer, std::move(expr));
    GrammarExpr middle =
        new_pattern_terminal(lowerer, "json_string_pattern_open_middle", seq_of(dq(), free_chars(), std::move(body)));
    return seq_of(std::move(middle), lower_pattern_end_rule(lowerer, anchored_end));
  }
  // Prefix, body, middle and end are added in the same order as on the regex-text road, so fresh
  // names are taken in the same sequence.
  GrammarExpr prefix = lower_pattern_prefix_chunk(lowerer);
  GrammarExpr body = lower_pattern_body_expr_rule(lowerer, std::move(expr));
  GrammarExpr middle = new_pattern_terminal(lowerer, "json_string_pattern_middle", seq_of(short_free_run(), std::move(body)));
  GrammarExpr end = lower_pattern_end_rule(lowerer, anchored_end);
  return seq_of(dq(), grammar::repeat_expr(RepeatQuantifier::zero_or_more(), std::move(prefix)), std::move(middle),
                std::move(end));
}

// Consumes the parts and returns one complete string expression for each, in the same order;
// joining them is left to the caller.
std::vector<GrammarExpr> lower_string_pattern_parts(SchemaLowerer& lowerer, std::vector<PatternExprPart> parts) {
  std::vector<GrammarExpr> out;
  for (PatternExprPart& part : parts) {
    out.push_back(lower_unanchored_pattern(lowerer, std::move(part.expr), part.anchored_start, part.anchored_end));
  }
  return out;
}

GrammarExpr lower_complex_pattern_piece(SchemaLowerer& lowerer, const std::string& piece_word, GrammarExpr body,
                                        const PatternPartitionKey& key) {
  std::string name = fresh_name(lowerer, "json_string_complex_pattern_" + piece_word);
  // The partition key travels with the terminal, so this piece goes through its own adding call
  // instead of the plain pattern helper.
  add_pattern_terminal(lowerer, name, std::move(body), key);
  return ref_expr(name);
}

}  // namespace quarvel::import::json_schema
