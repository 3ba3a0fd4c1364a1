/*
 * Reads the settings in three steps: fetch the text of a variable, parse it by one of three forms,
 * and hand back a typed value. The parsers take the text as an argument and never touch the
 * environment, so they can be called with literal values. Readers that hold a function-local
 * static keep what their first call saw, whichever thread made it; the other readers ask again
 * each time. Text that cannot be used raises no error in the parsers but ends as the default.
 */
#include "compiler/stages/id_map_and_terminal_dwa/l1/l1_settings.hpp"

#include <algorithm>
#include <cctype>

#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1 {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 0x7F.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text of a variable as the registry first saw it, none when it is not
// valid UTF-8 (such a value counts as unset everywhere here).
std::optional<std::string> unicode_setting(std::string_view name) {
  std::optional<std::string> value = platform::read_setting(name);
  if (value && !platform::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> unicode_setting_fresh(std::string_view name) {
  return platform::read_unicode_setting_fresh(name);
}

}  // namespace

// An unset variable returns true before `empty_is_off` is looked at, so that flag matters only for
// a value that is present: two spaces trim to the empty word and give false with the flag, true
// without it.
bool parse_default_on_switch_value(const std::optional<std::string>& value, bool empty_is_off) {
  if (!value || !platform::is_valid_utf8(*value)) return true;
  const std::string word = lower_ascii(platform::trim_unicode_space(*value));
  if (word == "0" || word == "false") return false;
  return !(empty_is_off && word.empty());
}

// The pieces are views into `value` while splitting, but the labels are stored as copies and may
// outlive it. Duplicates and order are kept; " a, ,b" gives "a" and "b".
std::vector<std::string> parse_partition_label_list(const std::optional<std::string>& value) {
  std::vector<std::string> labels;
  if (!value || !platform::is_valid_utf8(*value)) return labels;
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = platform::trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) labels.emplace_back(piece);
    // Without a comma the piece above was the whole rest, so the last label is already stored.
    // Going on would wrap `comma + 1` to 0, remove nothing and loop forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return labels;
}

// A value that parses to 0 is returned as 0; the fallback replaces only absent or unusable text.
std::uint64_t parse_unsigned_with_fallback(const std::optional<std::string>& value, std::uint64_t fallback) {
  if (!value || !platform::is_valid_utf8(*value)) return fallback;
  return platform::parse_unsigned_decimal(*value).value_or(fallback);
}

bool l1_generic_nfa_exact_profiles() {
  return parse_default_on_switch_value(unicode_setting_fresh("QUARVEL_L1_GENERIC_NFA_EXACT_PROFILES"));
}

bool l1_fast_projected_id_map() {
  static const bool on = parse_default_on_switch_value(unicode_setting("QUARVEL_L1_FAST_PROJECTED_ID_MAP"));
  return on;
}

std::uint64_t l1_fast_projected_id_map_max_tsids() {
  static const std::uint64_t limit =
      parse_unsigned_with_fallback(unicode_setting("QUARVEL_L1_FAST_PROJECTED_ID_MAP_MAX_TSIDS"), 16384);
  return limit;
}

bool l1_remaining_horizon_quotients_disabled() {
  return platform::setting_present_fresh("QUARVEL_DISABLE_L1_REMAINING_HORIZON_QUOTIENTS");
}

bool skip_max_length_partition_listed(std::string_view label) {
  static const std::vector<std::string> labels =
      parse_partition_label_list(unicode_setting("QUARVEL_SKIP_MAX_LENGTH_PARTITIONS"));
  // Labels match exactly, letter case included, since the parser only trims them.
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

bool skip_l1_max_length_partition_listed(std::string_view label) {
  static const std::vector<std::string> labels =
      parse_partition_label_list(unicode_setting("QUARVEL_SKIP_L1_MAX_LENGTH_PARTITIONS"));
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

std::uint64_t l1_max_length_min_states() {
  static const std::uint64_t n = parse_unsigned_with_fallback(unicode_setting("QUARVEL_L1_MAX_LENGTH_MIN_STATES"), 128);
  return n;
}

std::uint64_t l1_max_length_large_state_skip_threshold() {
  static const std::uint64_t n =
      parse_unsigned_with_fallback(unicode_setting("QUARVEL_L1_MAX_LENGTH_LARGE_STATE_SKIP_THRESHOLD"), 16384);
  return n;
}

bool l1_exact_profile_reuse() {
  static const bool on = parse_default_on_switch_value(unicode_setting("QUARVEL_L1_EXACT_PROFILE_REUSE"));
  return on;
}

bool compact_l1_terminal_dwa() {
  static const bool on = parse_default_on_switch_value(unicode_setting("QUARVEL_COMPACT_L1_TERMINAL_DWA"), true);
  return on;
}

bool l1_sequential_group_assembly() {
  static const bool on = parse_default_on_switch_value(unicode_setting("QUARVEL_L1_SEQUENTIAL_GROUP_ASSEMBLY"));
  return on;
}

bool l1_assert_profile_pointer_partition() {
  return platform::setting_present_fresh("QUARVEL_ASSERT_L1_PROFILE_POINTER_PARTITION");
}

std::uint64_t l1_large_bucket_chunks() {
  const std::optional<std::string> value = platform::read_setting_fresh("QUARVEL_L1_LARGE_BUCKET_CHUNKS");
  // Absent and unparsable text are folded into 0 so that one test below covers them together with
  // an explicit 0, and callers never get a count of zero.
  const std::uint64_t n = value ? platform::parse_unsigned_decimal(*value).value_or(0) : 0;
  return n == 0 ? 2 : n;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa::l1
