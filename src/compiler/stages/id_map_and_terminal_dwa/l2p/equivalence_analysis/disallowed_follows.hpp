// Disallowed-follow rows: per terminal id below a chosen count, the set of
// terminals that may not directly follow it, as a dense bit set of that
// count. Rows are copies of the map's sets bit for bit below the count (no
// complement, no union); a terminal without an entry has an all-clear row.
//
// `view_terminal_count` sizes the rows for an analysed table: one more than
// the largest terminal id any state completes or can still complete.
//
// Callers: the id map stage (once per run, shared by every partition) and
// the vocabulary-token equivalence.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/l2p/equivalence_analysis/compat/raw_lexer_table.hpp"
#include "ds/bit_set.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis {

using DisallowedFollowRows = std::vector<ds::BitSet>;

DisallowedFollowRows build_disallowed_follows(std::uint64_t n, const DisallowedFollows& disallowed);
std::uint64_t view_terminal_count(std::span<const StateOutputs> outputs);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p::equivalence_analysis
