/*
 * Decides whether a setting's text is one of four "on" words. The named form takes the text from
 * the `read_setting` registry, so later changes to the environment are not seen.
 */
#include "platform/truthy_setting.hpp"

#include <cstdint>

#include "platform/settings.hpp"

namespace quarvel::platform {
namespace {

bool is_setting_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool parse_truthy_value(const std::optional<std::string>& value) {
  // Validity is tested on the whole text before trimming, so one malformed byte anywhere means
  // off.
  if (!value || !is_valid_utf8(*value)) return false;
  std::string_view text = *value;
  while (!text.empty() && is_setting_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_setting_space(text.back())) text.remove_suffix(1);
  std::string word(text);
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // An allow list: "2" or "enabled" is off here, though `parse_lenient_bool` takes both as on.
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

bool parse_truthy_env_value(std::string_view name) { return parse_truthy_value(read_setting(name)); }

}  // namespace quarvel::platform
