#include "compiler/stages/id_map_and_terminal_dwa/merge/id_map.hpp"

#include <utility>

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

ClassMap class_map_from_classes(std::vector<std::uint32_t> original_to_internal, std::uint32_t class_count) {
  ClassMap map;
  map.internal_to_originals.resize(class_count);
  map.representatives.assign(class_count, UNMAPPED);
  for (std::uint32_t id = 0; id < original_to_internal.size(); ++id) {
    const std::uint32_t c = original_to_internal[id];
    if (c == UNMAPPED) continue;
    if (c >= class_count) {
      // An id naming a class that does not exist has no class.
      original_to_internal[id] = UNMAPPED;
      continue;
    }
    if (map.internal_to_originals[c].empty()) map.representatives[c] = id;
    map.internal_to_originals[c].push_back(id);
  }
  map.original_to_internal = std::move(original_to_internal);
  return map;
}

bool class_map_is_consistent(const ClassMap& map) {
  if (map.internal_to_originals.size() != map.representatives.size()) return false;
  std::uint64_t listed = 0;
  for (std::uint32_t c = 0; c < map.internal_to_originals.size(); ++c) {
    const auto& members = map.internal_to_originals[c];
    bool representative_seen = members.empty();
    for (std::uint32_t m : members) {
      if (map.class_of(m) != c) return false;
      representative_seen |= m == map.representatives[c];
    }
    if (!representative_seen) return false;
    listed += members.size();
  }
  // Every member maps to its own class, so a member listed twice or a mapped
  // id never listed shows up as a count mismatch.
  std::uint64_t mapped = 0;
  for (std::uint32_t c : map.original_to_internal) {
    if (c == UNMAPPED) continue;
    if (c >= map.internal_to_originals.size()) return false;
    ++mapped;
  }
  return mapped == listed;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
