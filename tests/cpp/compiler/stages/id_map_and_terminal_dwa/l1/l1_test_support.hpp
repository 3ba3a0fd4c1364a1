// The cl100k_base vocabulary for the L1 tests, from the shared data
// directory (QUARVEL_SHARED_DIR, else beside the source tree); null when
// it is not there.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "compiler/stages/id_map_and_terminal_dwa/stage_test_support.hpp"
#include "ds/vocab.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::testing {

// CI and scripts/test ask for every input to be present, so that a missing
// vocabulary fails instead of silently skipping.
inline bool l1_test_inputs_required() {
  for (const char* name : {"CI", "QUARVEL_REQUIRE_TEST_INPUTS"}) {
    const char* value = std::getenv(name);
    const std::string word = value ? value : "";
    if (value != nullptr && !word.empty() && word != "0" && word != "false" && word != "FALSE") return true;
  }
  return false;
}

#define L1_REQUIRE_CL100K(vocab)                                                   \
  do {                                                                             \
    if (!(vocab)) {                                                                \
      if (::quarvel::compiler::stages::id_map_and_terminal_dwa::testing::l1_test_inputs_required()) \
        FAIL() << "cl100k_base not found";                                         \
      GTEST_SKIP() << "cl100k_base not found";                                     \
    }                                                                              \
  } while (0)

inline std::shared_ptr<const ds::Vocab> load_cl100k() {
  ds::VocabPairs pairs = load_cl100k_pairs();
  if (pairs.empty()) return nullptr;
  return ds::Vocab::from_pairs(std::move(pairs));
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::testing
