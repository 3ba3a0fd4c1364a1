// One token's bit of a mask in 32-bit words, as the masks are filled.
#pragma once

#include <cstdint>
#include <vector>

namespace quarvel::test_support {

inline bool bit(const std::vector<std::uint32_t>& mask, std::uint32_t id) {
  return id / 32 < mask.size() && ((mask[id / 32] >> (id % 32)) & 1u);
}

}  // namespace quarvel::test_support
