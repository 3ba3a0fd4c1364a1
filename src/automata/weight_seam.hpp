// The weight handle that the weighted automata (Nwa, Dwa) store on their moves
// and final states.
//
// This header is the one place where the automata see the weight layer. Until
// the interned weight of src/ds/ is wired in, it defines a minimal opaque
// placeholder: a shared, immutable, reference-counted handle whose identity is
// its record. It is replaced by the interned `quarvel::ds::Weight` (include
// "ds/weight.hpp" here and delete the placeholder); the model code only copies,
// moves and drops weights, so nothing else changes with the swap.
#pragma once

#include <cstdint>
#include <memory>

namespace quarvel::ds {

struct PlaceholderWeightRecord {
  std::uint64_t tag;
};

class Weight {
 public:
  explicit Weight(std::shared_ptr<const PlaceholderWeightRecord> record) : record_(std::move(record)) {}

  // Equal handles share one record, as interned weights do; the names follow
  // the interned handle's so that nothing changes at the swap.
  std::uintptr_t identity() const noexcept { return reinterpret_cast<std::uintptr_t>(record_.get()); }
  std::uint64_t strong_count() const noexcept { return static_cast<std::uint64_t>(record_.use_count()); }
  friend bool operator==(const Weight& a, const Weight& b) noexcept { return a.record_ == b.record_; }

 private:
  std::shared_ptr<const PlaceholderWeightRecord> record_;
};

// A fresh placeholder weight with its own identity, for test fixtures only
// (tests/cpp/automata/weight_fixture.hpp).
inline Weight placeholder_weight(std::uint64_t tag) {
  return Weight(std::make_shared<const PlaceholderWeightRecord>(PlaceholderWeightRecord{tag}));
}

}  // namespace quarvel::ds
