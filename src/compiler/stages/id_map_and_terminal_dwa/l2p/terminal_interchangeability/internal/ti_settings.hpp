// The two value forms of the TI discovery settings, each read afresh at
// every use (a value that is not valid UTF-8 counts as unset):
// - a limit: an unsigned decimal, surrounding white space ignored, one
//   optional leading "+"; unset, empty, a lone sign, any other character or
//   an overflow give the default, and 0 is a value like any other;
// - a switch word: a set value is on when, trimmed, it is empty, "1" or
//   "true" in any ASCII case, and off for every other value; unset is left
//   to the caller (a default-on switch, or a decision by size).
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p {

inline std::uint64_t ti_limit_setting(std::string_view name, std::uint64_t fallback) {
  const std::optional<std::string> value = platform::read_unicode_setting_fresh(name);
  if (!value) return fallback;
  return platform::parse_unsigned_decimal(*value).value_or(fallback);
}

inline bool ti_switch_word_on(std::string_view value) {
  std::string word(platform::trim_unicode_space(value));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word.empty() || word == "1" || word == "true";
}

// None when the variable is unset (or not valid UTF-8).
inline std::optional<bool> ti_switch_setting(std::string_view name) {
  const std::optional<std::string> value = platform::read_unicode_setting_fresh(name);
  if (!value) return std::nullopt;
  return ti_switch_word_on(*value);
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l2p
