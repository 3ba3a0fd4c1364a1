// Independent, slower computations of the direct boundaries of a partition,
// against which the terminal-path classification is checked.
//
// Token t (length L >= 2) has a direct boundary at split k in 1 .. L-1
// between candidates e and s when: from the epsilon closure of some relevant
// lexer state (one whose possible futures meet the candidate set H), reading
// t0 .. t(k-1) can reach a state accepting e; the rest t(k) .. either
// begins with a complete match of s or is wholly the beginning of one; and s
// may follow e. `two_plus` holds every e and s of every direct boundary.
// Chains are not followed, so a classification must be a superset.
//
// `terminal_path_fused_nfa` walks one lazily built subset automaton over all
// relevant states at once. `terminal_path_exact` has the same definition: it
// walks a prefix trie of the tokens through the exact token analysis view of
// the relevant states (merged into one start) and scans the rest of a token
// only where the prefix accepts a candidate. Under
// QUARVEL_TERMINAL_PATH_FUSED_NFA_STRICT_REFERENCE (presence, read per call)
// the fused result is checked against the exact one.
//
// Callers: the strict reference check of the terminal-path classification.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "automata/lexer/tokenizer.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/classify/terminal_path_result.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

// One byte per state of [first, end): 1 when its finalizers or its possible
// futures meet H.
std::vector<std::uint8_t> group_hit_flags(const automata::lexer::DFA& dfa, const ds::BitSet& h, std::uint32_t first,
                                          std::uint32_t end);
std::vector<std::uint32_t> retain_flagged_states(std::span<const std::uint32_t> states,
                                                 std::span<const std::uint8_t> flags);

TerminalPathResult terminal_path_fused_nfa(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab,
                                           const DisallowedFollows& disallowed, const ds::BitSet& h,
                                           std::span<const std::uint32_t> relevant_states);
TerminalPathResult terminal_path_exact(const automata::lexer::Tokenizer& tokenizer, const ds::Vocab& vocab,
                                       const DisallowedFollows& disallowed, const ds::BitSet& h,
                                       std::span<const std::uint32_t> relevant_states);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
