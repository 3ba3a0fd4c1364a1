/*
 * Reads environment variables and parses their text into booleans, numbers and word indexes. The
 * `*_setting` functions go through `read_setting`, which caches the first answer under a mutex,
 * and pass the text to a parser that works on a given value and touches no shared state. The
 * `_fresh` readers skip that cache. A second group of helpers decodes UTF-8 strictly, so that
 * Unicode white space can be trimmed and malformed text turned away.
 */
#include "platform/settings.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/flat_hash.hpp"
#include "platform/errors.hpp"

namespace quarvel::platform {
namespace {

struct SettingRegistry {
  std::mutex mutex;
  // An empty optional records that the variable was unset, so absence is remembered just like a
  // value.
  platform::FlatHashMap<std::string, std::optional<std::string>> values;
};

// Never destroyed: settings may be read from thread-local destructors and
// worker threads that outlive static destruction.
SettingRegistry& registry() {
  static SettingRegistry* instance = new SettingRegistry();
  return *instance;
}

// A fixed ASCII set, independent of the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Only A-Z are lowered; bytes outside ASCII pass through unchanged.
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
  // A string_view need not end in a null character, which getenv requires, hence the copy.
  std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_setting(std::string_view name) {
  SettingRegistry& reg = registry();
  // Held across the lookup, the environment read and the insertion, so two threads asking first
  // for the same name cannot record different answers.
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
  // Only an unset variable takes the default. An empty text goes on and matches no word, so it
  // stops with the message.
  if (!value) return default_when_unset;
  std::string word = trimmed_lower(*value);
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  std::string message = "invalid ";
  message += name;
  message += "=";
  message += word;
  message += "; expected one of 1/0, true/false, yes/no, or on/off";
  // No return follows, so this relies on `internal_stop` not coming back.
  internal_stop(std::move(message));
}

bool parse_lenient_bool(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string word = trimmed_lower(*value);
  // Any word outside the off list counts as on, so "2" or a misspelt "flase" switches the setting
  // on.
  return !(word.empty() || word == "0" || word == "no" || word == "off" || word == "false");
}

std::uint64_t parse_unsigned(const std::optional<std::string>& value, std::uint64_t default_value) {
  if (!value) return default_value;
  std::string_view text = *value;
  // Only one sign is dropped, so "++5" fails at the second one. Spaces are not trimmed, so " 5"
  // also gives the default.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return default_value;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return default_value;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps. With 1844674407370955161 read so far, a digit 5
    // gives exactly UINT64_MAX and passes, while a 6 lowers the bound to 1844674407370955160 and
    // returns the default.
    if (result > (UINT64_MAX - digit) / 10) return default_value;
    result = result * 10 + digit;
  }
  return result;
}

std::size_t parse_enumerated(std::string_view name, const std::optional<std::string>& value,
                             std::span<const std::string_view> words, std::size_t default_index) {
  if (!value) return default_index;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Neither trimmed nor lower-cased: the bytes must equal a word, and the first match gives the
    // index.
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

namespace {

// The code point at `pos` and its byte length, or length 0 when the bytes
// there are not one well-formed UTF-8 sequence.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view text, std::size_t pos) {
  // Plain char may be signed, which would break the comparisons with 0x80 and above.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  // Leads 0x80 to 0xC1 get length 0: they are continuation bytes, or C0 and C1, which could only
  // start overlong two-byte forms.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // The size test must come before the loop, which reads `length` bytes without checking again.
  if (length == 0 || lead > 0xF4 || pos + length > text.size()) return {0, 0};
  // Keeps the payload bits of the lead: the mask is 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (next & 0x3F);
  }
  // Two-byte forms need no test here, since the lead check has already excluded their overlong
  // cases.
  bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Byte length of the white-space character that ends at `end`, or 0.
std::size_t trailing_space_length(std::string_view text, std::size_t end) {
  // Steps back one byte at a time until a character decodes to exactly the bytes up to `end`. For
  // U+3000 (E3 80 80), lengths 1 and 2 start on a continuation byte and fail, and length 3 decodes
  // as a space.
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    auto [cp, decoded] = decode_utf8_at(text, end - length);
    if (decoded == length) return is_unicode_space(cp) ? length : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = decode_utf8_at(text, pos).second;
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, length] = decode_utf8_at(text, begin);
    // A malformed byte ends the trimming and stays in the result; length 0 would also never
    // advance.
    if (length == 0 || !is_unicode_space(cp)) break;
    begin += length;
  }
  std::size_t end = text.size();
  // Stopping at `begin` leaves an all-space text as an empty view.
  while (end > begin) {
    std::size_t length = trailing_space_length(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> read_unicode_setting_fresh(std::string_view name) {
  auto value = read_setting_fresh(name);
  // Malformed text is reported just like an unset variable.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  // Trimming comes before the sign is dropped, so " +5 " gives 5 while "+ 5" gives none.
  text = trim_unicode_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

std::optional<bool> parse_boolean_setting_word(std::string_view text) {
  std::string word(trim_unicode_space(text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return std::nullopt;
}

bool split_literal_terminals_enabled() {
  static const bool enabled = [] {
    auto value = read_setting("QUARVEL_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS");
    if (!value || !is_valid_utf8(*value)) return false;
    // Unicode spaces go first, because `parse_lenient_bool` trims only ASCII ones: a "0" between
    // no-break spaces is off here, but would otherwise count as on.
    return parse_lenient_bool(std::string(trim_unicode_space(*value)));
  }();
  return enabled;
}

}  // namespace quarvel::platform
