// Counts and sizes that stop at the largest 64-bit value instead of
// wrapping, for limits and cost estimates.
#pragma once

#include <cstdint>

namespace quarvel::platform {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace quarvel::platform
