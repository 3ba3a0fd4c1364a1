// The tokenizer build of a compile: the terminals of the compiler grammar
// become one lexer DFA whose group ids are the terminal ids.
//
// Each terminal is converted to a lexer expression and factored, given its
// display name as profile label and a lexer partition (see
// tokenizer_partitions.hpp); the lexer compiler then builds the DFA and the
// result is wrapped with copies of the expressions. Terminals are taken in
// list order, which is terminal-id order (ids 0 to n-1).
//
// Environment: `QUARVEL_LEXER_SINGLETONS` (strict boolean, off when unset;
// a malformed value stops the build), presence flags
// `QUARVEL_PROFILE_TOKENIZER_TIMING`, `QUARVEL_PROFILE_TOKENIZER_DETAIL` and
// `QUARVEL_PROFILE_TOKENIZER_TRACE` for the "[quarvel/profile][tokenizer]"
// lines. The explicit entry reads none of them except the detail flag of
// the final build line.
//
// Callers: the tokenizer task of the static compile, the dynamic compile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "automata/lexer/expr.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "grammar/grammar_def.hpp"

namespace quarvel::compiler::pipeline {

// None leaves the choice to the lexer compiler's own setting.
using LexerAdaptive = std::optional<bool>;

inline constexpr const char* kLexerSingletonsVariable = "QUARVEL_LEXER_SINGLETONS";
inline constexpr const char* kLexerAdaptiveVariable = "QUARVEL_LEXER_ADAPTIVE";

automata::lexer::Tokenizer build_tokenizer(const grammar::GrammarDef& grammar);
automata::lexer::Tokenizer build_tokenizer_explicit(const grammar::GrammarDef& grammar, bool singletons,
                                                    LexerAdaptive adaptive);
automata::lexer::Tokenizer build_tokenizer_from_partitions(std::vector<automata::lexer::Expr> exprs,
                                                           std::vector<std::string> labels,
                                                           std::vector<std::uint32_t> partition_ids,
                                                           LexerAdaptive adaptive);
// The dynamic path's tokenizer: singleton partitions with adaptive off for
// 96 terminals or more unless either lexer variable is present.
automata::lexer::Tokenizer build_dynamic_tokenizer(const grammar::GrammarDef& grammar);

// The factored expression of every terminal, in list order.
std::vector<automata::lexer::Expr> factored_terminal_exprs(const grammar::GrammarDef& grammar);
// The profile label of every terminal, in list order.
std::vector<std::string> terminal_labels(const grammar::GrammarDef& grammar);

// The detail lines' text (after the tag), one per partition in ascending id.
std::vector<std::string> lexer_partition_detail_lines(const grammar::GrammarDef& grammar,
                                                      const std::vector<std::string>& labels,
                                                      const std::vector<std::uint32_t>& partition_ids);

}  // namespace quarvel::compiler::pipeline
