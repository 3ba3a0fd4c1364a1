// The repository root, for fixtures read from the tree (demo grammars) and
// the shared data beside it. Only `source_dir.cpp` is compiled with the path,
// so every other test object is the same wherever the tree is checked out
// and a compiler cache serves them across checkouts.
#pragma once

#include <filesystem>

namespace quarvel::test_support {

std::filesystem::path source_dir();

}  // namespace quarvel::test_support
