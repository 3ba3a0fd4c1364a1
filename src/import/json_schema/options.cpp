/*
 * Collects the settings of the JSON Schema import from the environment and from the name of the
 * running executable. Most options pass through two small helpers that read the variable, parse it
 * and fall back to a default. The compatibility flag and the unanchored-pattern settings are
 * instead computed inside static or thread-local initialisers, so their first use fixes the
 * answer. A test that changes one of those variables after that first use sees no effect.
 */
#include "import/json_schema/options.hpp"

#include <unistd.h>

#include <climits>

#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

// An unset variable and an unknown word look the same here, and both give the default.
bool bool_option(std::string_view name, bool default_value) {
  return env_bool_or_default(name).value_or(default_value);
}

// A given 0 means "no chunking", which is a chunk of one.
std::uint64_t chunk_option(std::string_view name, std::uint64_t default_value) {
  // The default is applied before the zero test, so for a default of 50 the text "0" gives 1 while
  // "abc" gives 50.
  std::uint64_t value = env_usize(name).value_or(default_value);
  return value == 0 ? 1 : value;
}

// Only the bytes A to Z change, so the bytes of multi-byte UTF-8 characters pass through as they
// are, whatever the locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The file name of the running executable, when the system tells it.
std::optional<std::string> executable_file_name() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so the returned length is the only mark of where the path
  // ends.
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::nullopt;
  std::string_view full(path, static_cast<std::size_t>(length));
  std::size_t slash = full.rfind('/');
  // For "/opt/bin/tool" the last slash is at index 8 and the name is "tool".
  std::string_view name = slash == std::string_view::npos ? full : full.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<std::uint64_t> env_usize(std::string_view name) {
  auto value = platform::read_unicode_setting_fresh(name);
  if (!value) return std::nullopt;
  return platform::parse_unsigned_decimal(*value);
}

std::optional<bool> env_bool_or_default(std::string_view name) {
  auto value = platform::read_unicode_setting_fresh(name);
  if (!value) return std::nullopt;
  return platform::parse_boolean_setting_word(*value);
}

bool read_pellucidor_compat() {
  // Not trimmed and not parsed as a word: only the empty text and "0" are off.
  static const bool on = [] {
    auto value = platform::read_setting("QUARVEL_PELLUCIDOR_COMPAT");
    // Words such as "false" or "off" therefore switch the flag on.
    return value && !value->empty() && *value != "0";
  }();
  return on;
}

bool executable_name_exempts_compat(std::string_view file_name) {
  std::string name = lower_ascii(file_name);
  // These are substring tests, so a file named "latest-tool" is exempt too, through the "test" in
  // "latest".
  return name.find("test") != std::string::npos || name.find("integration") != std::string::npos ||
         name.find("quarvel") != std::string::npos;
}

bool pellucidor_compat_enabled() {
  // The name test runs once per thread; every thread reaches the same answer.
  thread_local const bool enabled = [] {
    auto name = executable_file_name();
    // The exemption comes first and wins over the variable. When the system gives no file name,
    // the variable alone decides.
    if (name && executable_name_exempts_compat(*name)) return false;
    return read_pellucidor_compat();
  }();
  return enabled;
}

JsonSchemaOptions read_json_schema_options() {
  JsonSchemaOptions o;
  o.pellucidor_compat = pellucidor_compat_enabled();
  o.coerce_one_of_to_any_of = bool_option("QUARVEL_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", true);
  o.repeat_chunk = chunk_option("QUARVEL_JSON_SCHEMA_REPEAT_CHUNK", 50);
  o.string_repeat_chunk = chunk_option("QUARVEL_JSON_SCHEMA_STRING_REPEAT_CHUNK", 64);
  // This limit and the complexity limit below skip the chunk helper, so a given 0 stays 0 instead
  // of becoming 1.
  o.terminalize_bounded_string_max = env_usize("QUARVEL_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX").value_or(50);
  o.preserve_pattern_max_length = bool_option("QUARVEL_JSON_SCHEMA_PRESERVE_PATTERN_MAX_LENGTH", true);
  o.pattern_max_length_complexity_limit =
      env_usize("QUARVEL_JSON_SCHEMA_PATTERN_MAX_LENGTH_COMPLEXITY_LIMIT").value_or(8000);
  o.split_complex_patterns = bool_option("QUARVEL_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS", false);
  o.value_merge_open = bool_option("QUARVEL_JSON_SCHEMA_VALUE_MERGE_OPEN", false);
  o.value_merge_close = bool_option("QUARVEL_JSON_SCHEMA_VALUE_MERGE_CLOSE", true);
  o.literal_value_merge_open = bool_option("QUARVEL_JSON_SCHEMA_LITERAL_VALUE_MERGE_OPEN", true);
  o.literal_value_merge_close = bool_option("QUARVEL_JSON_SCHEMA_LITERAL_VALUE_MERGE_CLOSE", true);
  o.pattern_value_merge_open = bool_option("QUARVEL_JSON_SCHEMA_PATTERN_VALUE_MERGE_OPEN", true);
  o.pattern_value_merge_close = bool_option("QUARVEL_JSON_SCHEMA_PATTERN_VALUE_MERGE_CLOSE", false);
  o.key_merge_open = bool_option("QUARVEL_JSON_SCHEMA_KEY_MERGE_OPEN", false);
  o.key_merge_close = bool_option("QUARVEL_JSON_SCHEMA_KEY_MERGE_CLOSE", true);
  o.literal_key_merge_open = bool_option("QUARVEL_JSON_SCHEMA_LITERAL_KEY_MERGE_OPEN", true);
  o.literal_key_merge_close = bool_option("QUARVEL_JSON_SCHEMA_LITERAL_KEY_MERGE_CLOSE", true);
  o.pattern_key_merge_open = bool_option("QUARVEL_JSON_SCHEMA_PATTERN_KEY_MERGE_OPEN", false);
  o.pattern_key_merge_close = bool_option("QUARVEL_JSON_SCHEMA_PATTERN_KEY_MERGE_CLOSE", true);
  o.merge_closed_objects = bool_option("QUARVEL_JSON_SCHEMA_MERGE_CLOSED_OBJECTS", false);
  o.merge_open_objects = bool_option("QUARVEL_JSON_SCHEMA_MERGE_OPEN_OBJECTS", false);
  return o;
}

bool unanchored_pattern_open_middle() {
  static const bool open_middle = [] {
    // The mode word is looked at first. An unknown word does not decide anything: control falls
    // through to the chunk flag, and then to the open-middle default.
    if (auto mode = platform::read_setting("QUARVEL_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE");
        mode && platform::is_valid_utf8(*mode)) {
      std::string word = lower_ascii(platform::trim_unicode_space(*mode));
      if (word == "chunk" || word == "chunked" || word == "chunked_prefix_middle" || word == "chunked-prefix-middle")
        return false;
      if (word == "legacy" || word == "openmiddle" || word == "open_middle" || word == "open-middle") return true;
    }
    if (auto chunked = platform::read_setting("QUARVEL_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE");
        chunked && platform::is_valid_utf8(*chunked)) {
      // Only a word that parses as true selects the chunked form; an unknown word keeps the open
      // middle.
      return platform::parse_boolean_setting_word(*chunked) != std::optional<bool>(true);
    }
    return true;
  }();
  return open_middle;
}

std::uint64_t unanchored_pattern_prefix_chunk_size() {
  static const std::uint64_t size = [] {
    auto value = platform::read_setting("QUARVEL_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE");
    if (!value || !platform::is_valid_utf8(*value)) return std::uint64_t{8};
    // A malformed number becomes 0 here and so ends up as 8, like a given 0. The result is never
    // 0, which the pattern rules depend on when they subtract one from it.
    std::uint64_t parsed = platform::parse_unsigned_decimal(*value).value_or(0);
    return parsed == 0 ? std::uint64_t{8} : parsed;
  }();
  return size;
}

}  // namespace quarvel::import::json_schema
