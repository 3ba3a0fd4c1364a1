// The read-only questions a decoding loop asks of a state, and rollback.
//
// `state_is_complete` is exact: some stack under tokenizer state 0 accepts
// once the end of input is read (its reductions carried out on a copy).
//
// `forced_tokens` never changes the state: its trial commits run on
// copies. It first looks for forced bytes (every allowed token with bytes
// starting with one byte, whose commit keeps the copy alive), at most
// 10,000 of them and for at most FORCED_BYTES_TIME_MS, stopping once the
// text is complete, and splits them into the longest vocabulary tokens;
// when that yields nothing it follows single allowed tokens, at most
// 10,000 of them, so that an endless chain of lone special tokens cannot
// hang it. Tokens bound to special terminals (end tokens among them) count
// as their terminal only, never as their bytes. The answer is that of a
// whole mask per forced byte, found instead from trial commits: one byte per
// group of bytes that lead to alike lexer states, then a token of the trie
// below each byte that commits, so that its cost follows the lexer's
// choices at each byte, not the vocabulary.
//
// Callers: the Python state classes and `_internal` debugging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/state.hpp"

namespace quarvel::runtime {

inline constexpr std::size_t FORCED_BYTES_LIMIT = 10000;
inline constexpr std::size_t FORCED_TOKENS_LIMIT = 10000;
// The forced bytes found when it runs out are still forced: a shorter run
// only ends the answer earlier.
inline constexpr std::uint64_t FORCED_BYTES_TIME_MS = 1000;

bool state_is_complete(const RuntimeState& state);
inline bool state_is_finished(const RuntimeState& state) { return state_is_complete(state); }
inline bool state_is_failed(const RuntimeState& state) { return state.stacks.empty(); }

// A fresh mask of the state, `record_mask_word_count` words.
std::vector<std::uint32_t> state_allowed_mask(const RuntimeState& state, bool dynamic);
std::vector<std::uint32_t> forced_tokens(const RuntimeState& state, bool dynamic);

// None on success, else the refusal message; nothing changes on refusal.
std::optional<std::string> rollback_state(RuntimeState& state, std::uint64_t num_tokens);

using ListedStacks = std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>>;
ListedStacks list_parser_stacks(const ParserStacks& stacks);

}  // namespace quarvel::runtime
