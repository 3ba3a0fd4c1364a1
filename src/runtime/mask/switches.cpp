/*
 * Turns environment settings into process-wide switches and sends diagnostic lines to their
 * destinations. The two `read_` functions parse their setting on each call, while each `_switch`
 * function keeps its first answer in a local static. The line writers share one helper that looks
 * up the target path for every line.
 */
#include "runtime/mask/switches.hpp"

#include <string>

#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"
#include "platform/truthy_setting.hpp"

namespace quarvel::runtime::mask {
namespace {

// Works on ASCII by hand, so the result does not depend on the locale and other bytes pass through
// unchanged: " Target\n" becomes "target".
std::string trimmed_lower(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string word(text);
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return word;
}

// An unset variable, or a path that is not valid UTF-8, drops the line.
void append_to_named_file(std::string_view line, std::string_view file_variable) {
  std::optional<std::string> path = platform::read_setting_fresh(file_variable);
  if (!path || !platform::is_valid_utf8(*path)) return;
  platform::append_diagnostic_line_to_file(*path, line);
}

}  // namespace

bool read_truthy_flag(std::string_view variable) { return platform::parse_truthy_env_value(variable); }

// A value that is not valid UTF-8 counts as unset. "TARGET " gives Target, while "targets" gives
// Depth.
MaskQueueMode read_queue_mode(std::string_view variable) {
  std::optional<std::string> value = platform::read_setting(variable);
  if (!value || !platform::is_valid_utf8(*value)) return MaskQueueMode::Depth;
  return trimmed_lower(*value) == "target" ? MaskQueueMode::Target : MaskQueueMode::Depth;
}

// C++ initialises a local static once even when several threads arrive together, so they all see
// one mode.
MaskQueueMode queue_mode_switch() {
  static const MaskQueueMode mode = read_queue_mode("QUARVEL_MASK_QUEUE_MODE");
  return mode;
}
// This and the flag switches below each have their own static, so each is fixed at its own first
// call, not all at one moment.
bool debug_mask_queue_switch() {
  static const bool on = read_truthy_flag("QUARVEL_DEBUG_MASK_QUEUE");
  return on;
}
bool profile_mask_delta_switch() {
  static const bool on = read_truthy_flag("QUARVEL_PROFILE_MASK_DELTA");
  return on;
}
bool profile_mask_inner_switch() {
  static const bool on = read_truthy_flag("QUARVEL_PROFILE_MASK_INNER");
  return on;
}
bool profile_mask_queue_merge_switch() {
  static const bool on = read_truthy_flag("QUARVEL_PROFILE_MASK_QUEUE_MERGE");
  return on;
}
bool profile_mask_fast_conversion_switch() {
  static const bool on = read_truthy_flag("QUARVEL_PROFILE_MASK_FAST_CONVERSION");
  return on;
}
bool disable_single_path_fallback_switch() {
  static const bool on = read_truthy_flag("QUARVEL_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK");
  return on;
}
bool assert_dynamic_mask_equivalence_switch() {
  static const bool on = read_truthy_flag("QUARVEL_ASSERT_DYNAMIC_MASK_EQUIVALENCE");
  return on;
}

// Standard error comes first and does not depend on the file variable.
void write_mask_debug_line(std::string_view line, std::string_view file_variable) {
  platform::write_diagnostic_line(line);
  append_to_named_file(line, file_variable);
}

// With the variable unset, the line goes nowhere.
void write_fast_conversion_line(std::string_view line) {
  append_to_named_file(line, "QUARVEL_PROFILE_MASK_FAST_CONVERSION_FILE");
}

}  // namespace quarvel::runtime::mask
