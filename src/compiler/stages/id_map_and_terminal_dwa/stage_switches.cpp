/*
 * Turns environment settings into the stage's on/off answers. The two parsers take text and hold
 * no state, so they can be exercised without the environment; the cached switches pass a setting
 * through one of them, while the profiling test looks the settings up again.
 */
#include "compiler/stages/id_map_and_terminal_dwa/stage_switches.hpp"

#include <algorithm>
#include <cctype>

#include "compiler/pipeline/worker_pools.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::stages::id_map_and_terminal_dwa {

bool compile_profiling_enabled() {
  return platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
         platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY");
}

bool parse_default_on_switch(const std::optional<std::string>& value) {
  if (!value || !platform::is_valid_utf8(*value)) return true;
  std::string word(platform::trim_unicode_space(*value));
  // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
  // above 127 can have as plain char.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word.empty() || word == "1" || word == "true";
}

bool parse_l2p_switch(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string_view trimmed = platform::trim_unicode_space(*value);
  if (trimmed.empty() || trimmed == "0") return false;
  // parse_boolean_setting_word also reads "no" and "off" as false; here only
  // "false" is.
  return !(trimmed.size() == 5 && platform::parse_boolean_setting_word(trimmed) == std::optional<bool>(false));
}

bool split_l2p_vocab_enabled() {
  // Initialised by the first call; concurrent first callers wait for it.
  static const bool on = parse_default_on_switch(platform::read_setting("QUARVEL_SPLIT_L2P_VOCAB"));
  return on;
}

bool structural_boundary_partition_enabled() {
  static const bool on =
      parse_default_on_switch(platform::read_setting("QUARVEL_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION"));
  return on;
}

bool serial_profiling_mode() {
  // The pool is queried only when profiling is on.
  return compile_profiling_enabled() && pipeline::current_pool_thread_count() == 1;
}

}  // namespace quarvel::compiler::stages::id_map_and_terminal_dwa
