// The target map of a group under construction in the merge strategies of
// weighted minimization: label -> target class, the union of its members'
// coloured targets. A class fits when none of its labels leads elsewhere.
//
// Groups are asked far more often than they grow, and most hold a handful of
// labels: those stay in one short array searched in place (no hashing, one
// cache line or two); a group that gathers many labels moves to a hash map,
// so that growth never costs a shift of a long array.
#pragma once

#include "platform/flat_hash.hpp"
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "automata/automaton_model.hpp"

namespace quarvel::automata::weighted_u32::internal {

class GroupTargets {
 public:
  bool empty() const { return short_.empty() && long_.empty(); }
  bool conflicts(std::span<const std::pair<Label, std::uint32_t>> targets) const {
    if (targets.empty() || empty()) return false;
    for (const auto& [label, target] : targets) {
      const std::uint32_t* known = find(label);
      if (known && *known != target) return true;
    }
    return false;
  }
  void insert_missing(std::span<const std::pair<Label, std::uint32_t>> targets) {
    for (const auto& [label, target] : targets) {
      if (!long_.empty()) {
        long_.try_emplace(label, target);
        continue;
      }
      auto it = lower_bound(label);
      if (it != short_.end() && it->first == label) continue;
      short_.insert(it, {label, target});
      if (short_.size() > SHORT_LIMIT) {
        long_.insert(short_.begin(), short_.end());
        short_.clear();
      }
    }
  }

 private:
  static constexpr std::size_t SHORT_LIMIT = 32;
  using Entry = std::pair<Label, std::uint32_t>;

  absl::InlinedVector<Entry, 8>::const_iterator lower_bound(Label label) const {
    return std::lower_bound(short_.begin(), short_.end(), label, [](const Entry& e, Label l) { return e.first < l; });
  }
  const std::uint32_t* find(Label label) const {
    if (!long_.empty()) {
      auto it = long_.find(label);
      return it == long_.end() ? nullptr : &it->second;
    }
    auto it = lower_bound(label);
    return it != short_.end() && it->first == label ? &it->second : nullptr;
  }

  absl::InlinedVector<Entry, 8> short_;  // ascending label, while the group is small
  platform::FlatHashMap<Label, std::uint32_t> long_;
};

}  // namespace quarvel::automata::weighted_u32::internal
