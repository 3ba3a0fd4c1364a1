/*
 * Decides byte by byte, through a fixed switch, which characters get a backslash in front.
 */
#include "platform/regex/escape.hpp"

namespace quarvel::platform::regex {

bool is_meta_character(char c) {
  switch (c) {
    case '#': case '$': case '&': case '(': case ')': case '*': case '+': case '-': case '.':
    case '?': case '[': case '\\': case ']': case '^': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

std::string escape_meta(std::string_view text) {
  std::string out;
  // Spare room for one escape per four bytes; more of them just make the string grow.
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (is_meta_character(c)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace quarvel::platform::regex
