// The truthy switch, a value form of a few parser self-checks and fallbacks:
// on when the variable is set, its text is valid UTF-8 and, trimmed and with
// ASCII letters lower-cased, is "1", "on", "yes" or "true"; every other text
// (and unset) is off, never an error. Callers keep the result in a
// function-local static so that the variable is read once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarvel::platform {

bool parse_truthy_value(const std::optional<std::string>& value);
bool parse_truthy_env_value(std::string_view name);

}  // namespace quarvel::platform
