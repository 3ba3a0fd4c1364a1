// Escaping of regular-expression meta characters.
//
// The meta characters are # $ & ( ) * + - . ? [ \ ] ^ { | } ~ ; `escape_meta`
// puts a backslash before each of them and copies every other byte (the
// colon, the space and non-ASCII bytes included), so the parser reads the
// result of a UTF-8 text, in either mode and without case folding, as a
// literal of exactly the input's bytes.
//
// Callers: literal keys and JSON character texts of the JSON Schema import.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::platform::regex {

bool is_meta_character(char c);
std::string escape_meta(std::string_view text);

}  // namespace quarvel::platform::regex
