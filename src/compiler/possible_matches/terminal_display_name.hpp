// Display names of compiler-grammar terminals, used by the grammar analysis
// and the tokenizer labels.
//
// A name comes from the grammar's `terminal_names` when present; otherwise
// from the first terminal definition with that id (a literal's bytes as
// UTF-8 with invalid sequences replaced by U+FFFD, a pattern's text, an
// expression terminal's printed lexer expression, "@token(N)" for a special
// token); otherwise "T" and the id. Never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/grammar_def.hpp"

namespace quarvel::compiler::possible_matches {

std::string terminal_display_name(const grammar::GrammarDef& grammar, std::uint32_t terminal_id);
// Names of the ids first_id, first_id + 1, ... for `count` terminals.
std::vector<std::string> terminal_display_names(const grammar::GrammarDef& grammar, std::uint32_t first_id,
                                                std::size_t count);

// `bytes` as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quarvel::compiler::possible_matches
