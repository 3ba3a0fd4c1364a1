// Builders of the "key=value" field lists of the run-time profile lines, and
// the compile-profiling switch that finalize and the vocabulary build read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/diagnostics.hpp"
#include "platform/settings.hpp"

namespace quarvel::runtime {

// On when either compile-profiling variable is present with any value;
// read at every call.
inline bool compile_profiling_on() {
  return platform::read_setting_fresh("QUARVEL_PROFILE_COMPILE").has_value() ||
         platform::read_setting_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY").has_value();
}

class ProfileFields {
 public:
  // The first field has no leading blank.
  ProfileFields& ms(std::string_view key, double value) { return raw(key, platform::format_ms(value)); }
  ProfileFields& count(std::string_view key, std::uint64_t value) { return raw(key, std::to_string(value)); }
  ProfileFields& flag(std::string_view key, bool value) { return raw(key, platform::format_bool(value)); }
  const std::string& text() const { return text_; }

 private:
  ProfileFields& raw(std::string_view key, const std::string& value) {
    if (!text_.empty()) text_ += ' ';
    text_.append(key).append("=").append(value);
    return *this;
  }
  std::string text_;
};

class Stopwatch {
 public:
  double elapsed_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }
  double lap_ms() {
    auto now = std::chrono::steady_clock::now();
    double ms = std::chrono::duration<double, std::milli>(now - start_).count();
    start_ = now;
    return ms;
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace quarvel::runtime
