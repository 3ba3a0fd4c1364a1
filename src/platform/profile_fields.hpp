// The fields of a profile line, built for profile_line(): "key=value"
// separated by single spaces, integers as std::to_string writes them,
// durations as format_ms does and flags as format_bool does, so a line
// reads the same as one built by hand. Part of the diagnostics mechanism
// (defined in diagnostics.cpp).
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
  // The first field has no leading blank.
  ProfileFields& field(std::string_view key, std::string_view value);
  // Integers in decimal, as std::to_string writes them; a bool goes
  // through flag().
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  ProfileFields& count(std::string_view key, T value) {
    if constexpr (std::is_signed_v<T>) return count_signed(key, value);
    else return count_unsigned(key, value);
  }
  ProfileFields& count(std::string_view key, bool value) = delete;
  ProfileFields& flag(std::string_view key, bool value);
  // Milliseconds as format_ms writes them.
  ProfileFields& ms(std::string_view key, double milliseconds);
  // Fields formatted elsewhere, appended after the separator.
  ProfileFields& fields(std::string_view text);

  const std::string& text() const { return text_; }

 private:
  ProfileFields& count_signed(std::string_view key, long long value);
  ProfileFields& count_unsigned(std::string_view key, unsigned long long value);
  void separate();

  std::string text_;
};

}  // namespace quarvel::platform
