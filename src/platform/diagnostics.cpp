/*
 * Builds one-line diagnostic texts and writes them to standard error. Most line functions join a
 * fixed prefix, a tag and the text through `tagged_line`, then hand the result to
 * `write_diagnostic_line`; debug and dump lines may also be appended to a file named by a setting.
 * `ProfileFields` gathers key=value text through chained calls. Failures to write or to open the
 * file are dropped silently, so callers never learn of them.
 */
#include "platform/diagnostics.hpp"
#include "platform/profile_fields.hpp"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "platform/settings.hpp"

namespace quarvel::platform {

void write_diagnostic_line(std::string_view line) {
  std::string buffer(line);
  // Emptiness is tested first because `back()` needs a character; "a" and "a\n" both leave as
  // "a\n".
  if (buffer.empty() || buffer.back() != '\n') buffer.push_back('\n');
  std::size_t written = 0;
  // One `write` may take only part of the buffer, so each pass resumes after the bytes accepted;
  // an error or zero ends the loop.
  while (written < buffer.size()) {
    ssize_t n = ::write(2, buffer.data() + written, buffer.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void append_diagnostic_line_to_file(const std::string& path, std::string_view line) {
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file);
  if (line.empty() || line.back() != '\n') std::fputc('\n', file);
  std::fclose(file);
}

// The prefix brings the tag's opening bracket: "[quarvel/warn][", "x" and "y" give
// "[quarvel/warn][x] y".
std::string tagged_line(std::string_view prefix, std::string_view tag, std::string_view text) {
  std::string line(prefix);
  line += tag;
  line += "] ";
  line += text;
  return line;
}

void profile_line(std::string_view tag, std::string_view fields) {
  write_diagnostic_line(tagged_line("[quarvel/profile][", tag, fields));
}
void profile_linef(std::string_view tag, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  // Measuring consumes `args`, so the formatting pass needs its own copy.
  std::va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string fields(size > 0 ? static_cast<std::size_t>(size) : 0u, '\0');
  // The extra byte is the terminator, which lands on the string's own. A negative size skips this
  // pass and the line goes out without fields.
  if (size > 0) std::vsnprintf(fields.data(), fields.size() + 1, format, again);
  va_end(again);
  profile_line(tag, fields);
}
// No space before the first entry: two fields give "a=1 b=2".
void ProfileFields::separate() {
  if (!text_.empty()) text_ += ' ';
}
ProfileFields& ProfileFields::field(std::string_view key, std::string_view value) {
  separate();
  text_ += key;
  text_ += '=';
  text_ += value;
  return *this;
}
ProfileFields& ProfileFields::fields(std::string_view text) {
  separate();
  text_ += text;
  return *this;
}
ProfileFields& ProfileFields::count_signed(std::string_view key, long long value) {
  return field(key, std::to_string(value));
}
ProfileFields& ProfileFields::count_unsigned(std::string_view key, unsigned long long value) {
  return field(key, std::to_string(value));
}
ProfileFields& ProfileFields::flag(std::string_view key, bool value) { return field(key, format_bool(value)); }
ProfileFields& ProfileFields::ms(std::string_view key, double milliseconds) {
  return field(key, format_ms(milliseconds));
}

void validate_line(std::string_view tag, std::string_view text) {
  write_diagnostic_line(tagged_line("[quarvel/validate][", tag, text));
}
void warn_line(std::string_view tag, std::string_view text) {
  write_diagnostic_line(tagged_line("[quarvel/warn][", tag, text));
}
void notice_line(std::string_view text) {
  std::string line = "[quarvel] ";
  line += text;
  write_diagnostic_line(line);
}

namespace {
void line_with_file_copy(std::string_view prefix, std::string_view variable, std::string_view tag,
                         std::string_view text) {
  std::string line = tagged_line(prefix, tag, text);
  write_diagnostic_line(line);
  // For variable "X" the path comes from setting "X_FILE"; "X" itself is not consulted here, and
  // standard error gets the line either way.
  std::string file_variable(variable);
  file_variable += "_FILE";
  if (auto path = read_setting(file_variable); path && !path->empty()) {
    append_diagnostic_line_to_file(*path, line);
  }
}
}  // namespace

void debug_line(std::string_view variable, std::string_view tag, std::string_view text) {
  line_with_file_copy("[quarvel/debug][", variable, tag, text);
}
void dump_line(std::string_view variable, std::string_view tag, std::string_view text) {
  line_with_file_copy("[quarvel/dump][", variable, tag, text);
}

std::string format_ms(double milliseconds) {
  char buffer[64];
  // Rounds to three decimals, 1.23456 to "1.235"; `snprintf` cuts anything past 63 characters.
  std::snprintf(buffer, sizeof buffer, "%.3f", milliseconds);
  return buffer;
}
std::string format_average(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

}  // namespace quarvel::platform
