// The named terminals that make a whole JSON string value, quotes included,
// out of a pattern: the pattern's own body, the free characters on an open
// side, and the closing quote.
//
// Shapes (DQ the quote, C one JSON_STRING_CHAR, B a body terminal):
// - anchored at the start: one `json_string_constrained_part` terminal,
//   DQ B DQ, or DQ B C* DQ when the end is open;
// - open at the start, open-middle form: `json_string_pattern_open_middle`
//   (DQ C* B) followed by `json_string_pattern_end` (DQ, or C* DQ);
// - open at the start, chunked form: DQ P* M E with P a prefix chunk of
//   exactly c characters and M = C{0,c-1} B. Both forms admit the same
//   strings: a free run of any length is whole chunks and a rest below c.
// The form and c are the process-wide unanchored-pattern settings.
//
// Every terminal here is added under terminal mode 2 (restored afterwards)
// and gets a fresh name; names are drawn in the order the shapes list their
// pieces (a body before what refers to it). Nothing is shared between calls
// and nothing fails.
//
// Callers: the constrained-string lowering and the string format chain.
#pragma once

#include <string>
#include <vector>

#include "import/json_schema/lowerer.hpp"
#include "import/json_schema/pattern_expr.hpp"
#include "import/json_schema/pattern_translation.hpp"

namespace quarvel::import::json_schema {

// Over a translated regex text.
GrammarExpr lower_pattern_body_rule(SchemaLowerer& lowerer, const std::string& text);
GrammarExpr lower_pattern_middle_rule(SchemaLowerer& lowerer, const std::string& text);
GrammarExpr lower_pattern_open_middle_rule(SchemaLowerer& lowerer, const std::string& text);
GrammarExpr lower_constrained_part_rule(SchemaLowerer& lowerer, const std::string& text, bool anchored_end);
// One expression per alternative text, in order, appended to `out`.
void lower_constrained_pattern_parts(SchemaLowerer& lowerer, const std::vector<TranslatedAlternative>& alternatives,
                                     std::vector<GrammarExpr>& out);

// Over a pattern grammar expression.
GrammarExpr lower_pattern_body_expr_rule(SchemaLowerer& lowerer, GrammarExpr expr);
GrammarExpr lower_unanchored_pattern(SchemaLowerer& lowerer, GrammarExpr expr, bool anchored_start, bool anchored_end);
std::vector<GrammarExpr> lower_string_pattern_parts(SchemaLowerer& lowerer, std::vector<PatternExprPart> parts);

GrammarExpr lower_pattern_end_rule(SchemaLowerer& lowerer, bool anchored_end);
GrammarExpr lower_pattern_prefix_chunk(SchemaLowerer& lowerer);

// One piece of a split pattern: "json_string_complex_pattern_" + the piece
// word, recorded with the string's partition key. Also called
// `add_complex_pattern_terminal`.
GrammarExpr lower_complex_pattern_piece(SchemaLowerer& lowerer, const std::string& piece_word, GrammarExpr body,
                                        const PatternPartitionKey& key);

}  // namespace quarvel::import::json_schema
