// The profile gate and lap clock of the negative-label resolution steps.
//
// Profiling is on when QUARVEL_PROFILE_COMPILE is set (any value, the empty
// one included), else when QUARVEL_PROFILE_COMPILE_SUMMARY is; both are
// looked up at every run, since these steps run once per compile. With
// profiling off the clock is never read.
#pragma once

#include <chrono>

#include "platform/settings.hpp"

namespace quarvel::compiler::stages {

inline bool compile_profiling_on() {
  return platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
         platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY");
}

class ProfileClock {
 public:
  explicit ProfileClock(bool on) : on_(on) {
    if (on_) last_ = std::chrono::steady_clock::now();
  }
  bool on() const { return on_; }
  // Milliseconds since the previous lap (0 when off).
  double lap() {
    if (!on_) return 0.0;
    auto now = std::chrono::steady_clock::now();
    double ms = std::chrono::duration<double, std::milli>(now - last_).count();
    last_ = now;
    return ms;
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace quarvel::compiler::stages
