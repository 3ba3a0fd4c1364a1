// The base JSON grammar every JSON Schema import starts with: the string,
// number, boolean and null terminals, the separators, and the rules
// `json_value`, `json_array` and `json_object` that accept any JSON value.
// Lowered schemas refer to these names.
//
// One layout of JSON text only: no white space anywhere except exactly one
// space after each comma (JSON_ITEM_SEPARATOR) and after each colon
// (JSON_KEY_SEPARATOR).
//
// A string character is one of: printable ASCII other than the quote and the
// backslash; a well-formed UTF-8 sequence of two to four bytes (no overlong
// forms, no surrogates); an escape. The plain character takes every JSON
// escape; the compatibility character (compatibility mode) takes no "\/" and
// only the \u escapes of the control characters 00-1F and 7F.
//
// The base entries come first in the rule list and use no counter numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "import/json_schema/lowerer.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::import::json_schema {

// The regular-expression texts of one JSON string character.
const std::string& plain_string_char_regex();
const std::string& compat_string_char_regex();
const std::string& additional_key_string_char_regex();

struct BaseGrammarSwitches {
  bool pellucidor_compat = false;
  bool split_literal_terminals = false;
};

void add_base_json_grammar(SchemaLowerer& lowerer, BaseGrammarSwitches switches);

// DQ Ref(name)* DQ.
GrammarExpr quoted_char_repeat(const std::string& char_terminal);

// One record per counting repetition (*, +, counted without a maximum or
// with a maximum of 10 or more) whose body, Groups removed, is a ref to one
// of `terminals`; depth first, a Repeat before its body. The names are
// borrowed (a schema's grammar has tens of thousands of terminals, and the
// set is only looked up).
struct RepeatedTerminalSite {
  grammar::RepeatQuantifier repeat;
  std::string rule;
  std::string terminal;
};
using TerminalNameSet = platform::FlatHashSet<std::string_view>;
void collect_repeated_terminal_sites(const std::string& rule, const GrammarExpr& body,
                                     const TerminalNameSet& terminals, std::vector<RepeatedTerminalSite>& out);

}  // namespace quarvel::import::json_schema
