// Renumbering a table to a subset of its states, shared by the passes that
// keep some states and drop the rest (same-core refinement, pruning).
//
// Each kept state's action row becomes sparse (a Default row read densely),
// its actions mapped through `new_numbers` by `action_to_classes`; goto rows
// keep their iteration order with targets renumbered; advance rows of the
// kept states are carried when the table has one per state; forwarded pairs
// are re-keyed, pairs of dropped states vanish, pairs of merged states
// collapse. Other fields stay.
#pragma once

#include <cstdint>
#include <vector>

#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

// `kept` ascending old state numbers; `new_numbers[old]` the new number of
// every old state (any value for dropped states never named by kept rows).
// `dropped[old]` marks removed states, whose forwarded pairs are dropped.
void renumber_table(GLRTable& table, const std::vector<std::uint32_t>& kept,
                    const std::vector<std::uint32_t>& new_numbers, const std::vector<bool>& dropped);

}  // namespace quarvel::compiler::glr
