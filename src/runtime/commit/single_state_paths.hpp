// The commit paths for a parse with one live tokenizer state, tried before
// the general position worklist; each gives exactly the stacks the worklist
// would, or declines.
//
// - `fast_path_commit_matches` settles a commit whose every lexing is one
//   terminal ending at the last byte that the parse can take (the open
//   lexeme, if viable, kept beside it).
// - `commit_token_walk` walks the bytes token by token while each step has
//   exactly one lexing the parse can continue from: one viable acceptance,
//   an acceptance counting only when the byte after it can start a lexeme,
//   and no viable open lexeme at the end. Shifts (and single stack shifts)
//   are applied on a virtual stack without building nodes for terminals
//   whose advance takes no commit template; other steps go through the
//   advance. It hands
//   back what it consumed when a step is ambiguous.
// Because the scan keeps every acceptance, a shorter lexeme that the parse
// could continue from always makes these paths decline or hand back.
//
// Callers: the commit core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ds/gss/virtual_stack.hpp"
#include "runtime/commit/commit_road.hpp"

namespace quarvel::runtime::commit {

enum class PathResult : std::uint8_t { Declined, Succeeded, Failed };

// `stacks` holds the one entry (s, G); `scan` is the scan of all n bytes
// from s. Replaces `stacks` unless declined (emptied on failure). With the
// scratch, the open lexemes may be asked about in bulk.
PathResult fast_path_commit_matches(const Constraint& record, ParserStacks& stacks, std::size_t n, std::uint32_t s,
                                    const ScanResult& scan, const AdvanceRoute& route,
                                    OpenLexemeScratch* open_lexemes = nullptr);

struct WalkOutcome {
  enum class Kind : std::uint8_t { Done, Partial, NotApplicable, Rejected } kind;
  LeveledGss gss;             // Done, Partial: the stack under tokenizer state 0
  std::size_t consumed = 0;  // Partial: bytes committed, at least 1
};

// `scan` is the scan of all the bytes from s; `carried_scratch` is the
// reused virtual stack of the walk, holding no part of the graph once the
// walk returns. With `alive`, the open lexeme at the end is answered and
// kept there (see `open_lexeme_alive`).
WalkOutcome commit_token_walk(const Constraint& record, LeveledGss gss, std::uint32_t s, std::string_view bytes,
                              const ScanResult& scan, const AdvanceRoute& route,
                              ds::gss::VirtualStack& carried_scratch, AliveOpenLexeme* alive = nullptr);

}  // namespace quarvel::runtime::commit
