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

// Forms of the JSON Schema import's settings, over a given text.
// Unicode white space trimmed at both ends (the text is assumed UTF-8).
std::string_view trim_unicode_space(std::string_view text);
bool is_valid_utf8(std::string_view text);
// The variable's text only when set and valid UTF-8.
std::optional<std::string> read_unicode_setting_fresh(std::string_view name);
// Trimmed unsigned decimal with one optional leading "+": none for an empty
// text, a lone sign, any other character or an overflow of 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
// Boolean setting words: trimmed, ASCII lower-cased; 1/true/yes/on and
// 0/false/no/off; none (unrecognised) for anything else, the empty text too.
std::optional<bool> parse_boolean_setting_word(std::string_view text);
// QUARVEL_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS, a lenient boolean read once per
// process (text that is not UTF-8 is off): whether string literals and object
// keys refer to shared quote and key-separator terminals.
bool split_literal_terminals_enabled();

}  // namespace quarvel::platform
