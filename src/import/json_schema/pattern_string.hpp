// Strings with a `pattern` (and length bounds): the whole JSON string value,
// quotes included, as one expression.
//
// `lower_pattern_string_format` is the intersection chain of the string
// constraints for a spec with a pattern: the pattern's base expression B
// (its grammar-expression parts when the pattern is open on a side and
// expressible that way, otherwise the quoted regex text of its translation),
// then the length text and the format text when there are any. From the
// second constraint on, the B built so far is first put in a
// `json_string_constrained_part` terminal, so a pattern with a length bound
// and a format is (pattern ∩ length) ∩ format. The length text keeps
// `maxLength` only when that is cheap enough for the pattern (cost model of
// pattern_splitting.hpp) or the pattern is ".*"; `minLength` is always kept.
//
// `lower_pattern_constrained_string` chooses the shape of a pattern string
// value: split terminals when `split_string_pattern` cuts the pattern (no
// terminal holds more than one chunk of the repeated piece, and every count
// 0..n of it is derived exactly once), a rule over the per-alternative
// pattern parts when some alternative is open at the start and there are
// no length bounds, and otherwise one terminal over the chain. Terminals are
// made under terminal mode 2, which is restored on every exit.
//
// Contradictory length bounds (maxLength below minLength) match nothing.
//
// Callers: `lower_constrained_string` and `lower_string_schema`; the format
// lowering passes the lowering text of a recognized format as `format_text`.
#pragma once

#include <optional>
#include <string>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"
#include "platform/regex/parse_tree.hpp"

namespace quarvel::import::json_schema {

// Q(R): a quote, "(?:", R, ")", a quote.
std::string quoted_constraint_text(const std::string& regex);

GrammarExpr lower_pattern_string_format(SchemaLowerer& lowerer, const StringSpec& spec, bool use_pattern_parts,
                                        const std::optional<std::string>& format_text);

GrammarExpr lower_pattern_constrained_string(SchemaLowerer& lowerer, const StringSpec& spec,
                                             const std::optional<std::string>& format_text);

// Whether a parsed pattern is, under captures and repetitions, the
// whitespace class or its complement.
bool pattern_is_whitespace_class(const platform::regex::Node& tree);

}  // namespace quarvel::import::json_schema
