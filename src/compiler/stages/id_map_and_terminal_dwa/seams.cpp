/*
 * Supplies a null output cache whatever byte sets it is given.
 */
#include "compiler/stages/id_map_and_terminal_dwa/seams.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

std::shared_ptr<TiOutputCache> new_ti_output_cache(const ClassificationByteSets&) { return nullptr; }

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
