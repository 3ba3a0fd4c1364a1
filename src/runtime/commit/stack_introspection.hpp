// Read-only views of a state's parser stacks for tooling: the number of top
// parser states, the number of explicit stacks (counted up to a limit, so it
// is safe on states with very many), and every stack with its side map.
//
// Callers: the `_internal` functions of the Python layer, tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ds/gss/path_enumeration.hpp"
#include "runtime/state.hpp"

namespace quarvel::runtime::commit {

// Sum over the entries of the distinct top values of each stack.
std::uint64_t state_parser_root_count(const RuntimeState& state);
// Explicit stacks over all entries, never above `limit`; 0 for limit 0.
std::uint64_t state_parser_path_count(const RuntimeState& state, std::uint64_t limit);
// Per entry in tokenizer-state order, its stacks in depth-first order; more
// than 4096 in one entry stops the call.
using DebugParserStacks = std::vector<std::pair<std::uint32_t, ds::gss::EnumeratedStacks>>;
DebugParserStacks state_debug_parser_stacks(const RuntimeState& state);

}  // namespace quarvel::runtime::commit
