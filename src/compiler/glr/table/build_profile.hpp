// Profile switches and clocks shared by the table constructions: the lines
// appear when QUARVEL_PROFILE_COMPILE or QUARVEL_PROFILE_COMPILE_SUMMARY is
// present in the environment (any value, the empty one included), read
// afresh at each call because a compile may be profiled on its own.
#pragma once

#include <chrono>

#include "platform/settings.hpp"

namespace quarvel::compiler::glr {

inline bool compile_profile_enabled() {
  return platform::read_setting_fresh("QUARVEL_PROFILE_COMPILE").has_value() ||
         platform::read_setting_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY").has_value();
}

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double elapsed_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quarvel::compiler::glr
