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
  std::vector<std::filesystem::path> candidates;
  if (const char* env = std::getenv("QUARVEL_SHARED_DIR")) candidates.emplace_back(env);
  candidates.emplace_back(std::filesystem::path(QUARVEL_SOURCE_DIR) / ".." / "shared");
  candidates.emplace_back("/work/shared");
  for (const auto& dir : candidates) {
    std::ifstream in(dir / "vocab" / "cl100k_base.tsv");
    if (!in) continue;
    ds::VocabPairs pairs;
    std::string line;
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string bytes;
      for (std::size_t i = tab + 1; i + 1 < line.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
      pairs.emplace_back(static_cast<std::uint32_t>(std::stoul(line.substr(0, tab))), std::move(bytes));
    }
    return ds::Vocab::from_pairs(std::move(pairs));
  }
  return nullptr;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::testing
