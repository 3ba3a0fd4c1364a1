// The target map of a group under construction in the merge strategies of
// weighted minimization: label -> target class, the union of its members'
// coloured targets. A class fits when none of its labels leads elsewhere.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <span>
#include <utility>

#include "automata/automaton_model.hpp"

namespace quarvel::automata::weighted_u32::internal {

class GroupTargets {
 public:
  bool empty() const { return map_.empty(); }
  bool conflicts(std::span<const std::pair<Label, std::uint32_t>> targets) const {
    if (targets.empty() || map_.empty()) return false;
    for (const auto& [label, target] : targets) {
      auto it = map_.find(label);
      if (it != map_.end() && it->second != target) return true;
    }
    return false;
  }
  void insert_missing(std::span<const std::pair<Label, std::uint32_t>> targets) {
    for (const auto& [label, target] : targets) map_.try_emplace(label, target);
  }

 private:
  absl::flat_hash_map<Label, std::uint32_t> map_;
};

}  // namespace quarvel::automata::weighted_u32::internal
