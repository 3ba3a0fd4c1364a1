// Fallback determinization: a weighted subset construction over the
// rewritten parser automaton that turns the union reading of DEFAULT_LABEL
// (an edge for every value besides the value's own) into the reading of the
// finished parser DWA, where an explicit label wins over DEFAULT_LABEL.
//
// Within an output state the fallback edge of a member is followed on every
// label the output state does not list (the output DEFAULT_LABEL edge), on
// the member's own listed labels, and on the labels of its
// `FallbackExpansion`; not on a label only other members list outside its
// expansion. Normalized mode represents a one-contribution successor by the
// subset {(target, FULL)} (its weight rides on the edge); legacy mode keeps
// the weighted singleton. Both give the same weighted language.
// Output states follow creation order, breadth first from the start; the
// other labels of an item are emitted ascending. Caller: the build driver.
#pragma once

#include <cstdint>
#include <span>

#include "compiler/stages/parser_dwa/rewrites.hpp"

namespace quarvel::compiler::stages::parser_dwa {

Dwa determinize_parser_fallback(const Dwa& input, std::span<const FallbackExpansion> expansions,
                                std::uint32_t label_count, bool normalize);

}  // namespace quarvel::compiler::stages::parser_dwa
