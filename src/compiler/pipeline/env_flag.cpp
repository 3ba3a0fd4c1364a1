/*
 * Turns the text of an environment value into a switch, a thread count or a set-and-not-zero
 * answer. The three value readers reject an unset value and invalid UTF-8 before they trim, so the
 * trimmer gets well-formed text from them. Trimming returns a view into its argument, so that text
 * has to outlive the result.
 */
#include "compiler/pipeline/env_flag.hpp"

#include "grammar/internal/utf8_text.hpp"
#include "platform/settings.hpp"

namespace quarvel::compiler::pipeline {
namespace {

bool is_unicode_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space code point that starts at `pos`, or 0.
std::size_t space_at(std::string_view text, std::size_t pos) {
  std::uint32_t cp = 0;
  std::size_t length = 0;
  if (!grammar::decode_utf8_sequence(text, pos, cp, length)) return 0;
  return is_unicode_space(cp) ? length : 0;
}

// Length of the white-space code point that ends at `end`, or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
  // Finds the start of the last code point, then decodes forwards from there. For U+3000, stored
  // as E3 80 80, the walk passes both 80 bytes and stops at E3, three bytes before `end`.
  std::size_t start = end;
  // A code point is at most four bytes; step back over continuation bytes.
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  std::size_t length = space_at(text, start);
  return start + length == end ? length : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t n = space_before(text.substr(0, end), end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

bool env_flag_value(const std::optional<std::string>& value) {
  if (!value || !grammar::is_valid_utf8(*value)) return false;
  std::string word(trim_unicode_space(*value));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(word.empty() || word == "0" || word == "no" || word == "off" || word == "false");
}

bool env_flag(std::string_view variable) { return env_flag_value(platform::read_setting_fresh(variable)); }

std::optional<std::uint64_t> parse_thread_count(const std::optional<std::string>& value) {
  if (!value || !grammar::is_valid_utf8(*value)) return std::nullopt;
  std::string_view text = trim_unicode_space(*value);
  // One plus is dropped: "++4" then fails on the second one, and "+" alone gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: with `result` at 1844674407370955161 a digit 5 still
    // fits, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

bool set_and_not_zero(const std::optional<std::string>& value) {
  if (!value || !grammar::is_valid_utf8(*value)) return false;
  std::string_view text = trim_unicode_space(*value);
  // Compares text, not a number, so "00" and "off" both give true.
  return !text.empty() && text != "0";
}

}  // namespace quarvel::compiler::pipeline
