// The read-only questions a decoding loop asks of a state, and rollback.
//
// `forced_tokens` never changes the state: its trial commits run on
// copies. It first looks for forced bytes (every allowed token with bytes
// starting with one byte, whose commit keeps the copy alive), at most
// 10,000 of them, and splits them into the longest vocabulary tokens; when
// that yields nothing it follows single allowed tokens, at most 10,000 of
// them, so that an endless chain of lone special tokens cannot hang it.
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
