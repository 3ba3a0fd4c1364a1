// Timing for the profile lines of the weighted algorithms: the clock is read
// only while profiling is on, so that a run without profiling pays nothing;
// and the form of the counts on those lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quarvel::automata::weighted_u32::internal {

using Clock = std::chrono::steady_clock;

inline std::string count(std::uint64_t v) { return std::to_string(v); }

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Stopwatch {
 public:
  explicit Stopwatch(bool on) : on_(on) { restart(); }
  void restart() {
    if (on_) start_ = Clock::now();
  }
  double ms() const { return on_ ? ms_since(start_) : 0.0; }

 private:
  bool on_;
  Clock::time_point start_;
};

// Adds the time of a scope to `sink` when profiling is on.
class ScopeTimer {
 public:
  ScopeTimer(bool on, double& sink) : sink_(on ? &sink : nullptr), watch_(on) {}
  ~ScopeTimer() {
    if (sink_) *sink_ += watch_.ms();
  }
  ScopeTimer(const ScopeTimer&) = delete;
  ScopeTimer& operator=(const ScopeTimer&) = delete;

 private:
  double* sink_;
  Stopwatch watch_;
};

}  // namespace quarvel::automata::weighted_u32::internal
