// The bytes a Lark or EBNF literal stands for.
//
// The two scanners store each source byte of 0x80 or above as the character
// whose code point is that byte (so "é", bytes C3 A9, is stored as U+00C3
// U+00A9), and the named grammar keeps that stored text. A literal must
// still match the text its author wrote, so before lowering every literal's
// stored characters U+0080-U+00FF are turned back into their single source
// bytes. Regex and class texts keep the stored form: their conversion
// restores the bytes itself (`source_byte_pattern`).
//
// Callers: the parse callbacks of the "lark" and "ebnf" source formats
// (before factoring, which may split a literal between its bytes).
#pragma once

#include <string>
#include <string_view>

#include "grammar/grammar_expr.hpp"

namespace quarvel::import::lark {

// The source bytes of a stored text; characters outside U+0000-U+00FF (and
// malformed sequences) are kept as they stand.
std::string source_bytes_of_stored_text(std::string_view stored);

// The grammar with every literal rewritten to its source bytes.
grammar::NamedGrammar literals_as_source_bytes(grammar::NamedGrammar grammar);

}  // namespace quarvel::import::lark
