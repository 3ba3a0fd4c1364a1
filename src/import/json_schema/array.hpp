// Array values of JSON Schema lowering: tuples, item lists and the
// whole-array terminals.
//
// `lower_array` gives the expression of exactly the arrays an `ArraySpec`
// admits, brackets included, with items joined by `JSON_ITEM_SEPARATOR`. An
// array whose counts cannot be met gives an expression that matches nothing,
// never an error. Item schemas are lowered through `lower_schema`, so the
// recursion follows the loaded schema's nesting, which the loader bounds.
//
// Arrays of plain string items are checked by the lexer: one terminal for
// the whole array ("bounded_scalar_array", "unbounded_scalar_array") while
// `maxItems` stays within the repeat chunk, else a pair of terminals for the
// first item with its bracket and for each further item with its separator
// ("contextual_array_first_item", "contextual_array_next_item"), whose size
// does not grow with the count. A format item uses the format text and, as
// everywhere without a pattern, ignores the length bounds; a pattern item
// switches to the pair when its cost times `maxItems` exceeds the
// pattern complexity limit. A pattern the splitter cuts takes the separated
// item list, as every other item does.
//
// A tuple (`prefixItems`, or `items` as a list) is one alternative per
// admitted length, each spelling out its leading items: the copies grow with
// the square of the tuple's length, so a tuple needing more than
// `MAX_TUPLE_ITEM_COPIES` of them fails with a ValueError naming the limit
// before any item is lowered.
//
// The context's `terminal_mode` is the same after a call as before it, on
// success and on error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

inline constexpr std::uint64_t MAX_TUPLE_ITEM_COPIES = 50000;

GrammarExpr lower_array(SchemaLowerer& lowerer, const ArraySpec& spec);

// What a string item with this pattern costs the lexer, for the choice
// between a whole-array terminal and the contextual pair: the pattern's cost
// under its length bound (`maxLength`, else the pattern's own maximum) plus
// that bound plus 3, saturating. None when the pattern does not parse or its
// matches are unbounded.
std::optional<std::uint64_t> pattern_length_cost(std::optional<std::uint64_t> max_length, std::string_view pattern);

// The run of items between the brackets; the item is moved in. The caller
// guarantees min <= max when max is present.
GrammarExpr separated_items_expr(GrammarExpr item, std::uint64_t min, std::optional<std::uint64_t> max);
// One new terminal for the whole array, brackets included; the caller
// guarantees 2 <= max and min <= max. Every call adds a terminal.
GrammarExpr bounded_scalar_array_terminal(SchemaLowerer& lowerer, GrammarExpr item, std::uint64_t min,
                                          std::uint64_t max);
GrammarExpr unbounded_scalar_array_terminal(SchemaLowerer& lowerer, GrammarExpr item, std::uint64_t min);

}  // namespace quarvel::import::json_schema
