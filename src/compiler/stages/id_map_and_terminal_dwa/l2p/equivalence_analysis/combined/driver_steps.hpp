// Steps that the paths of the combined equivalence share: the clock, the
// long-token counters, the pass pipeline's figures, the distinct
// representatives of an exact result, the vocabulary classes of a table
// (none for no tokens) and the columns the exact walks take from a
// vocabulary analysis DFA.
//
// Callers: the compat, raw quotient and NFA paths of the combined driver
// and the token-boundary factorization.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/combined/combined_equivalence.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/shared/token_classes.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/state_equivalence/pipeline/state_equivalence_passes.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_analysis_dfa.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equiv.hpp"
#include "platform/elapsed.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

using DriverClock = std::chrono::steady_clock;
using platform::ms_since;

void count_long_tokens(std::span<const std::string_view> tokens, L2pEquivalenceStats& stats);
void take_pass_statistics(const StateEquivalencePassesResult& run, L2pEquivalenceStats& stats);
std::vector<std::uint64_t> distinct_ascending(std::vector<std::uint64_t> values);

// No tokens, no classes (the equivalence itself answers one empty class);
// one token, one class.
VocabEquivResult table_token_classes(const RawLexerTable& table, std::span<const std::string_view> tokens,
                                     std::span<const std::uint64_t> starts, const DisallowedFollows& follows,
                                     const ByteClassMap& byte_map, const ActiveTerminals* active);

// The token partition of classes found on canonical tokens.
StatePartition expanded_token_partition(const TokenClasses& classes, const TokenDedup& canonical,
                                        const VocabTokenList& tokens);

// Every distinct byte string a token class of its own: tokens with equal
// bytes walk alike, so they always share one.
StatePartition distinct_bytes_token_partition(const VocabTokenList& tokens);

// The DFA's byte classes over its dense table, or over its compact rows
// when it was built on the classes alone.
std::unique_ptr<const AnalysisDfaColumns> analysis_dfa_columns(const VocabAnalysisDfa& dfa);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
