// Positions of support classes in a short list, and a growing set of them.
// Cones and the class lists of candidates mostly hold a handful of classes,
// so both scan an inline buffer; past a few dozen entries they switch to a
// hash table, so that a large cone costs linear, not quadratic, time.
//
// Guarantees: the first position of a class wins; the set keeps insertion
// order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

inline constexpr std::size_t CLASS_SCAN_LIMIT = 32;

class ClassPositions {
 public:
  explicit ClassPositions(std::span<const std::uint64_t> classes) : classes_(classes) {
    if (classes.size() <= CLASS_SCAN_LIMIT) return;
    by_class_.reserve(classes.size());
    for (std::size_t i = 0; i < classes.size(); ++i) by_class_.try_emplace(classes[i], i);
  }

  std::optional<std::uint64_t> find(std::uint64_t support_class) const {
    if (classes_.size() > CLASS_SCAN_LIMIT) {
      const auto it = by_class_.find(support_class);
      if (it == by_class_.end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < classes_.size(); ++i) {
      if (classes_[i] == support_class) return i;
    }
    return std::nullopt;
  }

 private:
  std::span<const std::uint64_t> classes_;
  absl::flat_hash_map<std::uint64_t, std::uint64_t> by_class_;
};

template <std::size_t N>
class GrowingClassSet {
 public:
  bool insert(std::uint64_t support_class) {
    if (items_.size() < CLASS_SCAN_LIMIT) {
      for (const std::uint64_t c : items_) {
        if (c == support_class) return false;
      }
    } else {
      if (lookup_.empty()) lookup_.insert(items_.begin(), items_.end());
      if (!lookup_.insert(support_class).second) return false;
    }
    items_.push_back(support_class);
    return true;
  }
  std::size_t size() const { return items_.size(); }
  std::uint64_t operator[](std::size_t i) const { return items_[i]; }
  absl::InlinedVector<std::uint64_t, N> take() { return std::move(items_); }

 private:
  absl::InlinedVector<std::uint64_t, N> items_;
  absl::flat_hash_set<std::uint64_t> lookup_;
};

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
