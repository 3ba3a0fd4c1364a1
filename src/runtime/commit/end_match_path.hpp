// The end-match path of the commit core: for a parse with one or two live
// tokenizer states, a commit whose every lexing from each state is at most
// one terminal ending at the last byte (plus the open lexeme, when viable)
// is settled per entry without the position worklist. It gives exactly the
// worklist's stacks or declines, leaving `stacks` untouched.
//
// Callers: the commit core.
#pragma once

#include <string_view>

#include "runtime/commit/single_state_paths.hpp"

namespace quarvel::runtime::commit {

PathResult end_match_path(const Constraint& record, ParserStacks& stacks, std::string_view bytes, RuntimeState& state,
                          const AdvanceRoute& route);

}  // namespace quarvel::runtime::commit
