// The bytes of a text as a 256-entry membership table, the form in which
// the lexer analyses take their active bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quarvel::test_support {

inline std::array<bool, 256> bytes_of(std::string_view text) {
  std::array<bool, 256> active{};
  for (char c : text) active[static_cast<std::uint8_t>(c)] = true;
  return active;
}

}  // namespace quarvel::test_support
