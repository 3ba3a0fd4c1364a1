// The finite-literal strategy of the terminal-path classification: the
// literal strings of a terminal expression, and the boundary scan of a
// partition's tokens against at most 64 literal candidates without any
// lexer automaton.
//
// Expansion limits: at most 256 leaves and 16384 leaf bytes per expansion
// (counted over every use of a shared subexpression), at most 256 strings in
// any list of a Seq or Choice; anything beyond, and every class, repeat,
// DFA or group operation, gives none, after which the caller takes the
// candidate-DFA strategy. Lists come out sorted by unsigned bytes, distinct.
//
// The scan is exact for direct boundaries and follows chains of boundaries
// inside one token; it gives up (none) only when a trie would need more than
// 65535 nodes. Witnesses name the ending candidate and the lowest allowed
// starting one.
//
// Callers: the terminal-path classification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "automata/lexer/expr.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/terminal_path_result.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

using LiteralSet = std::vector<std::string>;

inline constexpr std::uint64_t LITERAL_MAX_LEAVES = 256;
inline constexpr std::uint64_t LITERAL_MAX_LEAF_BYTES = 16384;
inline constexpr std::size_t LITERAL_MAX_STRINGS = 256;
inline constexpr std::size_t LITERAL_TRIE_MAX_NODES = 65535;

std::optional<LiteralSet> expand_finite_literals(const automata::lexer::Expr& expr, std::uint64_t& leaf_count,
                                                 std::uint64_t& leaf_bytes);
// Fresh counters; none for an empty list or one holding the empty string.
std::optional<LiteralSet> terminal_literal_set(const automata::lexer::Expr& expr);
std::optional<std::vector<LiteralSet>> collect_candidate_literal_sets(const std::vector<std::uint32_t>& candidates,
                                                                      const automata::lexer::Tokenizer& tokenizer);

std::optional<TerminalPathResult> terminal_path_finite_literals(const std::vector<std::uint32_t>& candidates,
                                                                const std::vector<LiteralSet>& literal_sets,
                                                                const ds::Vocab& vocab,
                                                                const DisallowedFollows& disallowed,
                                                                std::uint32_t num_terminals);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
