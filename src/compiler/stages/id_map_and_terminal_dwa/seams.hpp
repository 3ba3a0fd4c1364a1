// Entry points of neighbouring subsystems that the id map stage calls, each
// under the name of its contract, written here until their owners build them.
//
// - `prepare_pm_vocab_artifacts`: the possible-match warm-up of a vocabulary;
//   nothing to prepare yet, so it returns at once.
//
// Callers: the vocabulary warm-up and the stage setup.
#pragma once

#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

void prepare_pm_vocab_artifacts(const ds::Vocab& vocab);

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
