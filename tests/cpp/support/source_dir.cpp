/*
 * Turns the QUARVEL_SOURCE_DIR macro, fixed at build time, into a path.
 */
#include "support/source_dir.hpp"

namespace quarvel::test_support {

std::filesystem::path source_dir() { return QUARVEL_SOURCE_DIR; }

}  // namespace quarvel::test_support
