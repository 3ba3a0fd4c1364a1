// The shared test inputs beside the repository (vocabularies, bench schemas)
// and the one reader of the cl100k_base vocabulary file, for the unit tests
// and the kernel benchmarks alike.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ds/vocab.hpp"
#include "support/source_dir.hpp"

namespace quarvel::test_support {

// QUARVEL_SHARED_DIR, else the directory beside the repository; the first
// that holds the cl100k_base vocabulary.
inline std::optional<std::filesystem::path> shared_dir() {
  std::vector<std::filesystem::path> candidates;
  if (const char* env = std::getenv("QUARVEL_SHARED_DIR")) candidates.emplace_back(env);
  candidates.emplace_back(quarvel::test_support::source_dir() / ".." / "shared");
  candidates.emplace_back("/work/shared");
  for (const auto& c : candidates)
    if (std::filesystem::exists(c / "vocab" / "cl100k_base.tsv")) return c;
  return std::nullopt;
}

// The (id, bytes) pairs of cl100k_base (one "id<TAB>hex bytes" line per
// token); empty when the vocabulary is not found.
inline ds::VocabPairs load_cl100k_pairs() {
  const auto dir = shared_dir();
  if (!dir) return {};
  std::ifstream in(*dir / "vocab" / "cl100k_base.tsv");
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
  return pairs;
}

}  // namespace quarvel::test_support
