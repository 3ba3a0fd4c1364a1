// Entry points of neighbouring subsystems that the id map stage calls, each
// under the name of its contract, written here until their owners build them.
//
// - SEAM(terminal interchangeability): `new_ti_output_cache`, the output
//   cache of that analysis for a compile; none, which its contract allows,
//   until the analysis exists.
//
// Callers: the vocabulary warm-up and the stage setup.
#pragma once

#include <memory>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/classify/classification_byte_sets.hpp"
#include "compiler/stages/id_map_and_terminal_dwa/grammar_helpers.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

struct TiOutputCache;
std::shared_ptr<TiOutputCache> new_ti_output_cache(const ClassificationByteSets& sets);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
