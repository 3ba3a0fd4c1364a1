// The bucket path of the commit core: the position worklist for short
// commits (at most 8 bytes) over at most four live tokenizer states, with
// small per-position vectors in place of the worklist's maps and memos. A
// lexer stepped by state sets often leaves several states alive inside a
// lexeme that two terminals share, hence four. It always decides and gives
// exactly the worklist's stacks; on failure `stacks` keeps its old content.
//
// Callers: the commit core.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/commit/single_state_paths.hpp"

namespace quarvel::runtime::commit {

inline constexpr std::size_t BUCKET_PATH_MAX_BYTES = BUCKET_PATH_POSITIONS - 1;
inline constexpr std::size_t BUCKET_PATH_MAX_ENTRIES = 4;

// Succeeded or Failed; Declined only when the preconditions do not hold.
PathResult bucket_path(const Constraint& record, ParserStacks& stacks, std::string_view bytes, RuntimeState& state,
                       const AdvanceRoute& route);

}  // namespace quarvel::runtime::commit
