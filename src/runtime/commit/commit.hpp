// Commit: tokens and bytes onto the live parse of a run-time state.
//
// A commit scans the bytes from every live tokenizer state, advances the
// stacks over every terminal that a top state can take (every lexing, not
// only the longest match), restarts the lexer at each lexeme end, and keeps
// the lexemes still open at the end under their lexer state. It is exact:
// every parse that can continue is kept and every one that cannot is dropped,
// so a commit succeeds exactly when the text so far is a prefix of the
// language. A failed commit leaves the state failed (`stacks` empty).
//
// Token commits take a rollback snapshot (when enabled) and raise the commit
// counter whether they succeed or fail; an unknown id changes nothing. Byte
// commits raise the counter and take no snapshot.
//
// Callers: the Python layer (`commit_token`, `commit_tokens`,
// `commit_bytes`, `validate_tokens`), the dynamic state, the queries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/constraint.hpp"
#include "runtime/state.hpp"

namespace quarvel::runtime::commit {

// Success, or the failure message shown to Python as a ValueError.
using CommitResult = std::optional<std::string>;
inline bool commit_ok(const CommitResult& r) { return !r.has_value(); }

inline constexpr const char* COMMIT_REJECTED = "commit rejected: no valid parser states remain";

// `count_unknown`: an unknown id raises the counter too (a dynamic state
// counts every token commit it refuses).
CommitResult state_commit_token(RuntimeState& state, std::uint32_t token_id, bool count_unknown = false);
CommitResult state_commit_tokens(RuntimeState& state, std::span<const std::uint32_t> token_ids);
CommitResult state_commit_bytes(RuntimeState& state, std::string_view bytes);
inline CommitResult dynamic_state_commit_bytes(RuntimeState& state, std::string_view bytes) {
  return state_commit_bytes(state, bytes);
}
// The longest prefix of `token_ids` that the state would accept; the state
// is not changed.
std::vector<std::uint32_t> state_validate_tokens(const RuntimeState& state, std::span<const std::uint32_t> token_ids);

// One token on the given stacks; no snapshot, no counter.
CommitResult commit_token_core(const Constraint& record, ParserStacks& stacks, RuntimeState& state,
                               std::uint32_t token_id);
CommitResult commit_bytes_core(const Constraint& record, ParserStacks& stacks, std::string_view bytes,
                               RuntimeState& state);

std::optional<std::string_view> lookup_token_bytes(const Constraint& record, std::uint32_t token_id);
// Whether the id has vocabulary bytes or a special-token terminal, and the
// refusal when it has neither.
bool token_known(const Constraint& record, std::uint32_t token_id);
std::string unknown_token_message(std::uint32_t token_id);
// Inline: every token commit asks, and a record has a few special tokens
// at most.
inline bool is_special_token(const Constraint& record, std::uint32_t token_id) {
  for (const SpecialTokenTerminal& s : record.special_token_terminals)
    if (s.token_id == token_id) return true;
  return false;
}
// b"..." with escapes, or "<no vocabulary bytes>".
std::string describe_token_bytes(std::optional<std::string_view> bytes);

// The stacks of every special terminal bound to the token, advanced from
// tokenizer state 0 as the parse stands; none when nothing survives.
std::optional<ds::gss::LeveledGss> advance_special_token_terminal(const Constraint& record, const ParserStacks& stacks,
                                                                  std::uint32_t token_id);
void merge_special_token_stacks(ParserStacks& stacks, const std::optional<ds::gss::LeveledGss>& special);

// The mask's answer for the token before a commit when the mask cross-check
// is on; none otherwise.
std::optional<bool> token_in_mask_if_checked(const RuntimeState& state, std::uint32_t token_id);
// Stops the call when the mask's answer differs from the commit's outcome.
void check_commit_against_mask(const Constraint& record, std::uint32_t token_id, std::optional<bool> token_in_mask,
                               bool succeeded);

// Bit 0: mask cross-check; bit 1: reference rerun. Read once per process.
std::uint8_t commit_check_flags();
// The switch form of the commit settings: trimmed, ASCII lower-cased, one
// of "1", "on", "yes", "true".
bool switch_setting_on(const std::optional<std::string>& value);

}  // namespace quarvel::runtime::commit
