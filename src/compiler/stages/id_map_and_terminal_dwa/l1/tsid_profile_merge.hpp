// Merging TSIDs that the terminal DWA about to be built cannot tell apart.
//
// Rows are the (TSID, token set) lists from which the caller builds its
// weights (one per terminal or per terminal signature). Two TSIDs whose
// entries name the same token-set objects in the same rows merge; token sets
// are compared by identity only, so callers with interned sets merge by
// content. New TSIDs follow the ascending order of the profiles (stable), so
// the numbering is fixed by the rows' order. A merged TSID lists its old
// member lists joined in ascending old-TSID order and keeps the
// representative of its lowest old TSID; every non-empty row comes out
// sorted by TSID with one entry per TSID. When nothing merges nothing is
// touched.
//
// Callers: the terminal DWA assembly and the powerset-trie builder.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"
#include "ds/token_set.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {

using WeightRow = std::vector<std::pair<std::uint32_t, ds::TokenSet>>;

std::uint64_t merge_tsid_profiles(ClassMap& state_classes, std::vector<WeightRow>& rows);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
