// How many sampled cases a test runs. The plain test run takes every test at
// full size; the sanitized run, some eight times slower per case, sets
// QUARVEL_TEST_FEWER_CASES and takes a fraction of the random or strided
// cases of its heaviest tests. The assertions are the same and every code
// path they reach is still reached: only the repetitions are fewer.
#pragma once

#include "platform/truthy_setting.hpp"

namespace quarvel::test_support {

inline bool fewer_cases() {
  static const bool fewer = platform::parse_truthy_env_value("QUARVEL_TEST_FEWER_CASES");
  return fewer;
}

// `full` cases in the plain run, `fewer` under QUARVEL_TEST_FEWER_CASES.
template <typename T>
T case_count(T full, T fewer) {
  return fewer_cases() ? fewer : full;
}

}  // namespace quarvel::test_support
