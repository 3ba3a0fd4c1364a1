// The compile pipeline's readers of environment values.
//
// `env_flag` is the lenient boolean of the pipeline's on/off switches: it
// reads the variable afresh at every call (these switches may change between
// compiles), and only "0", "no", "off", "false" (any ASCII case), the empty
// text, an unset variable and text that is not valid UTF-8 mean off.
//
// The thread-count readers trim Unicode white space and accept an unsigned
// decimal with an optional leading "+"; anything else, an overflow of 64 bits
// included, is a parse error, reported as none so callers fall through to
// their next rule.
//
// Callers: the compile entries, the task graph, the worker pools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::compiler::pipeline {

bool env_flag(std::string_view variable);
// The rule of `env_flag` over a given value (none = unset).
bool env_flag_value(const std::optional<std::string>& value);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);
// None when unset, not valid UTF-8, or not an unsigned decimal after trimming.
std::optional<std::uint64_t> parse_thread_count(const std::optional<std::string>& value);
// True when set to valid UTF-8 whose trimmed value is neither empty nor "0".
bool set_and_not_zero(const std::optional<std::string>& value);

}  // namespace quarvel::compiler::pipeline
