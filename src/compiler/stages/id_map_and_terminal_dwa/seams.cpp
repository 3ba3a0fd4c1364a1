#include "compiler/stages/id_map_and_terminal_dwa/seams.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

std::shared_ptr<TiOutputCache> new_ti_output_cache(const ClassificationByteSets&) { return nullptr; }

std::vector<ds::BitSet> build_disallowed_follows(std::uint32_t n, const DisallowedFollows& disallowed) {
  std::vector<ds::BitSet> table;
  table.reserve(n);
  for (std::uint32_t t = 0; t < n; ++t) {
    ds::BitSet row = ds::bitset_new_zeroed(n);
    if (auto it = disallowed.find(t); it != disallowed.end()) it->second.for_each([&](std::uint64_t u) { row.insert(u); });
    table.push_back(std::move(row));
  }
  return table;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
