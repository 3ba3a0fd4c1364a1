#include "compiler/stages/id_map_and_terminal_dwa/seams.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

void prepare_pm_vocab_artifacts(const ds::Vocab&) {}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
