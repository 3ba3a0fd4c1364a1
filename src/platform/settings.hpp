// Environment settings: the library's only configuration.
//
// Each variable is read from the environment once per process, on first use,
// and the raw text is kept in one registry (a mutex-guarded map), so that a
// later change of the environment does not change a setting mid-run. Callers
// keep the typed value in a function-local static:
//
//   static const bool on = platform::lenient_bool_setting("QUARVEL_X");
//
// so per-token paths never lock the registry. Where a subsystem must read a
// variable afresh on every call, `read_setting_fresh` bypasses the registry.
//
// Value forms and their refusals:
// - strict boolean: 1/0, true/false, yes/no, on/off, trimmed, any case;
//   anything else (the empty text too) stops with
//   "invalid NAME=value; expected one of 1/0, true/false, yes/no, or on/off"
//   where value is the trimmed, lower-cased text;
// - lenient boolean: unset, empty, 0, no, off, false (any case) are off;
// - presence flag: set at all, even to the empty text;
// - unsigned decimal with optional leading "+": the default on any parse
//   error or overflow;
// - enumerated words, exact bytes: anything else stops with
//   "Invalid NAME=value; expected one of: a, b, c".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarvel::platform {

// The variable's text as the process first saw it; none when unset.
std::optional<std::string> read_setting(std::string_view name);
// The variable's text now, without the registry.
// Whether the variable is set (any value), read now; allocates nothing.
bool setting_present_fresh(const char* name);
std::optional<std::string> read_setting_fresh(std::string_view name);

// Parsers over a given text (none = unset); the *_setting forms below read
// the registry and call these.
bool parse_strict_bool(std::string_view name, const std::optional<std::string>& value,
                       bool default_when_unset);
bool parse_lenient_bool(const std::optional<std::string>& value);
std::uint64_t parse_unsigned(const std::optional<std::string>& value, std::uint64_t default_value);
std::size_t parse_enumerated(std::string_view name, const std::optional<std::string>& value,
                             std::span<const std::string_view> words, std::size_t default_index);

bool strict_bool_setting(std::string_view name, bool default_when_unset = false);
bool lenient_bool_setting(std::string_view name);
bool presence_flag_setting(std::string_view name);
std::uint64_t unsigned_setting(std::string_view name, std::uint64_t default_value);
std::size_t enumerated_setting(std::string_view name, std::span<const std::string_view> words,
                               std::size_t default_index);

}  // namespace quarvel::platform
