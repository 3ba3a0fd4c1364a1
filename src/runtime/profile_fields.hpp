// Builders of the "key=value" field lists of the run-time profile lines, and
// the compile-profiling switch that finalize and the vocabulary build read.
#pragma once

#include <chrono>

#include "platform/diagnostics.hpp"
#include "platform/profile_fields.hpp"
#include "platform/settings.hpp"

namespace quarvel::runtime {

// On when either compile-profiling variable is present with any value;
// read at every call.
inline bool compile_profiling_on() {
  return platform::read_setting_fresh("QUARVEL_PROFILE_COMPILE").has_value() ||
         platform::read_setting_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY").has_value();
}

using platform::ProfileFields;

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
