// Sweep bookkeeping shared by the two interners (token_set.cpp, weight.cpp)
// and the lifecycle functions (interners.cpp).
#pragma once

#include <atomic>
#include <cstdint>

namespace quarvel::ds::internal {

struct SweepBookkeeping {
  std::atomic<std::uint64_t> inserts_since_sweep{0};
  std::atomic<std::uint8_t> sweep_running{0};
};

SweepBookkeeping& token_set_sweep_bookkeeping();
SweepBookkeeping& weight_sweep_bookkeeping();
std::atomic<std::uint64_t>& active_compile_counter();

inline constexpr std::uint64_t AUTOMATIC_SWEEP_INTERVAL = 1024;

// Called after an interner made a new record: counts it (outside compiles)
// and runs one automatic sweep when the interval is reached and no other
// automatic sweep of that interner is under way.
template <typename Sweep>
void note_new_record(SweepBookkeeping& book, Sweep&& sweep) {
  if (active_compile_counter().load() != 0) return;
  std::uint64_t n = book.inserts_since_sweep.fetch_add(1) + 1;
  if (n < AUTOMATIC_SWEEP_INTERVAL) return;
  std::uint8_t expected = 0;
  if (!book.sweep_running.compare_exchange_strong(expected, 1)) return;
  book.inserts_since_sweep.store(0);
  sweep();
  book.sweep_running.store(0);
}

struct TokenSetInternerCounts {
  std::uint64_t entries = 0;
  std::uint64_t live = 0;
};
TokenSetInternerCounts token_set_interner_counts();
struct WeightInternerCounts {
  std::uint64_t buckets = 0;
  std::uint64_t entries = 0;
  std::uint64_t live = 0;
};
WeightInternerCounts weight_interner_counts();

}  // namespace quarvel::ds::internal
