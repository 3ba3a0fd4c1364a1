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
