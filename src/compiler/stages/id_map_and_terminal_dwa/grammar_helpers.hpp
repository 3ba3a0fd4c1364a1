// Grammar facts that the compile task graph computes before the id map
// stage: which terminal may directly follow which, the map of follows that
// are NOT allowed, that map without the ignore terminal, and a colouring of
// terminals by the parser states they act in.
//
// Guarantees:
// - follow lists are ascending, distinct and hold only ids below T (the
//   end-of-input marker T is dropped);
// - `disallowed_follows` holds an entry only for a terminal with at least
//   one disallowed successor; a terminal without an entry may be followed by
//   any terminal; after `follow_sets_without_terminal` the ignore terminal
//   may precede and follow anything;
// - two terminals with an action in one parser state never share a colour;
//   terminals in no row get colour 0; the result depends only on the table.
//
// Callers: the grammar-analysis, classification and colouring tasks of the
// compile task graph, the stage driver, the L2P equivalence driver.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/btree_map.h>

#include "compiler/glr/analysis/analyzed_grammar.hpp"
#include "compiler/glr/table/table.hpp"
#include "ds/bit_set.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

using TerminalFollowSets = std::vector<std::vector<std::uint32_t>>;
using DisallowedFollows = absl::btree_map<std::uint32_t, ds::BitSet>;

TerminalFollowSets compute_terminal_follow_sets(const glr::AnalyzedGrammar& grammar);
// The stage driver's entry; the same result.
TerminalFollowSets compute_terminal_follows(const glr::AnalyzedGrammar& grammar);

// Per terminal t < T, the complement of t's follow list within T bits,
// entered only when it has a member.
DisallowedFollows disallowed_follows_from_follow_sets(const TerminalFollowSets& follows, std::uint32_t num_terminals);

DisallowedFollows follow_sets_without_terminal(const DisallowedFollows& disallowed,
                                               std::optional<std::uint32_t> ignore_terminal);

// Whether `follower` may directly follow `terminal` under the map: no entry,
// or `follower` beyond the entry's length, or its bit clear.
bool follow_allowed(const DisallowedFollows& disallowed, std::uint32_t terminal, std::uint64_t follower);

struct TerminalColoring {
  std::vector<std::uint32_t> colours;
  std::uint64_t colour_count = 0;
};

TerminalColoring compute_terminal_coloring(const glr::GLRTable& table);
// Terminal i has colour i; T colours.
TerminalColoring identity_terminal_coloring(std::uint32_t num_terminals);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
