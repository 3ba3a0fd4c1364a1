// Diagnostic lines on standard error: one line per event, written with a
// single write so that lines of concurrent workers never interleave.
//
// Prefixes: "[quarvel/profile][tag] ", "[quarvel/debug][tag] ",
// "[quarvel/dump][tag] ", "[quarvel/validate][tag] ", "[quarvel/warn][tag] ",
// compile notices "[quarvel] ". Debug and dump lines named by a variable also
// append to the file named by that variable with "_FILE" added, when set.
// Nothing else in the library writes to standard error.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::platform {

// Writes `line` plus a newline when it has none.
void write_diagnostic_line(std::string_view line);
// Appends `line` plus a newline to the file at `path`; failures are ignored,
// since diagnostics must never change an operation's outcome.
void append_diagnostic_line_to_file(const std::string& path, std::string_view line);

std::string tagged_line(std::string_view prefix, std::string_view tag, std::string_view text);

void profile_line(std::string_view tag, std::string_view fields);
// The same line with its fields formatted as by printf.
void profile_linef(std::string_view tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void validate_line(std::string_view tag, std::string_view text);
void warn_line(std::string_view tag, std::string_view text);
void notice_line(std::string_view text);
// `variable` is the switch that enabled the line (QUARVEL_DEBUG_... or
// QUARVEL_DUMP_...); its _FILE companion, when set, receives a copy.
void debug_line(std::string_view variable, std::string_view tag, std::string_view text);
void dump_line(std::string_view variable, std::string_view tag, std::string_view text);

// Durations in milliseconds with three decimals, averages with two.
std::string format_ms(double milliseconds);
std::string format_average(double value);
inline const char* format_bool(bool value) { return value ? "true" : "false"; }

}  // namespace quarvel::platform
