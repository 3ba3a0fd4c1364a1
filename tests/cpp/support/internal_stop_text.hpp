// The message of the internal stop an action raises, for tests that check
// which invariant a bad input trips.
#pragma once

#include <string>

#include "platform/errors.hpp"

namespace quarvel::test_support {

// "" when the action raises none.
inline std::string internal_stop_text(auto&& action) {
  try {
    action();
  } catch (const InternalStop& stop) {
    return stop.message();
  }
  return "";
}

}  // namespace quarvel::test_support
