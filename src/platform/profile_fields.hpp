// The fields of a profile line, built for profile_line(): "key=value"
// separated by single spaces, integers as std::to_string writes them and
// durations as format_ms does, so a line reads the same as one built by
// hand. Part of the diagnostics mechanism (defined in diagnostics.cpp).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace quarvel::platform {

// Appended out of line: a line of many fields written as one `std::string +`
// chain makes the compiler instantiate and inline a temporary per operator
// at every call site, which made files with long profile lines slow to
// compile; these calls cost the same at run time, where a profile line is
// rare anyway.
class ProfileFields {
 public:
  ProfileFields& add(std::string_view key, std::string_view value);
  ProfileFields& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
  ProfileFields& add(std::string_view key, const std::string& value) { return add(key, std::string_view(value)); }
  // Integers in decimal, as std::to_string writes them; a bool must choose
  // its form (format_bool or a count) explicitly.
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  ProfileFields& add(std::string_view key, T value) {
    if constexpr (std::is_signed_v<T>) return add_signed(key, value);
    else return add_unsigned(key, value);
  }
  ProfileFields& add(std::string_view key, bool value) = delete;
  // Fields formatted elsewhere, appended after the separator.
  ProfileFields& add_fields(std::string_view fields);
  // Milliseconds as format_ms writes them.
  ProfileFields& add_ms(std::string_view key, double milliseconds);

  const std::string& text() const { return text_; }

 private:
  ProfileFields& add_signed(std::string_view key, long long value);
  ProfileFields& add_unsigned(std::string_view key, unsigned long long value);
  void separate();

  std::string text_;
};

}  // namespace quarvel::platform
