#include "platform/settings.hpp"

#include <cstdlib>
#include <mutex>

#include "absl/container/flat_hash_map.h"
#include "platform/errors.hpp"

namespace quarvel::platform {
namespace {

struct SettingRegistry {
  std::mutex mutex;
  absl::flat_hash_map<std::string, std::optional<std::string>> values;
};

// Never destroyed: settings may be read from thread-local destructors and
// worker threads that outlive static destruction.
SettingRegistry& registry() {
  static SettingRegistry* instance = new SettingRegistry();
  return *instance;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed_lower(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  std::string out(text.substr(begin, end - begin));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool setting_present_fresh(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> read_setting_fresh(std::string_view name) {
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_setting(std::string_view name) {
  SettingRegistry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  std::string key(name);
  auto it = reg.values.find(key);
  if (it != reg.values.end()) return it->second;
  auto value = read_setting_fresh(name);
  reg.values.emplace(std::move(key), value);
  return value;
}

bool parse_strict_bool(std::string_view name, const std::optional<std::string>& value,
                       bool default_when_unset) {
  if (!value) return default_when_unset;
  std::string word = trimmed_lower(*value);
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  std::string message = "invalid ";
  message += name;
  message += "=";
  message += word;
  message += "; expected one of 1/0, true/false, yes/no, or on/off";
  internal_stop(std::move(message));
}

bool parse_lenient_bool(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string word = trimmed_lower(*value);
  return !(word.empty() || word == "0" || word == "no" || word == "off" || word == "false");
}

std::uint64_t parse_unsigned(const std::optional<std::string>& value, std::uint64_t default_value) {
  if (!value) return default_value;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return default_value;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return default_value;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return default_value;
    result = result * 10 + digit;
  }
  return result;
}

std::size_t parse_enumerated(std::string_view name, const std::optional<std::string>& value,
                             std::span<const std::string_view> words, std::size_t default_index) {
  if (!value) return default_index;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (*value == words[i]) return i;
  }
  std::string message = "Invalid ";
  message += name;
  message += "=";
  message += *value;
  message += "; expected one of: ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) message += ", ";
    message += words[i];
  }
  internal_stop(std::move(message));
}

bool strict_bool_setting(std::string_view name, bool default_when_unset) {
  return parse_strict_bool(name, read_setting(name), default_when_unset);
}
bool lenient_bool_setting(std::string_view name) { return parse_lenient_bool(read_setting(name)); }
bool presence_flag_setting(std::string_view name) { return read_setting(name).has_value(); }
std::uint64_t unsigned_setting(std::string_view name, std::uint64_t default_value) {
  return parse_unsigned(read_setting(name), default_value);
}
std::size_t enumerated_setting(std::string_view name, std::span<const std::string_view> words,
                               std::size_t default_index) {
  return parse_enumerated(name, read_setting(name), words, default_index);
}

}  // namespace quarvel::platform
