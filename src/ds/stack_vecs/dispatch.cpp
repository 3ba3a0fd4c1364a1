/*
 * Serves two process-wide switches from atomics, reading each from the platform settings at the
 * first query and from memory after that. The override object queries both before storing its own
 * values, so even an unread switch has a definite value to put back. Nested overrides must end in
 * reverse order of creation.
 */
#include "ds/stack_vecs/dispatch.hpp"

#include <atomic>

#include "platform/settings.hpp"

namespace quarvel::ds::stack_vecs {
namespace {

// -1 unread, 0 off, 1 on. Relaxed loads: the value is fixed after first use
// (tests switch it only between whole scenarios on one thread).
std::atomic<int> g_shared{-1};
std::atomic<int> g_eager{-1};

// Racing first callers may each parse the setting, but only one exchange from -1 succeeds. The
// closing load makes the losers return the stored value, not their own parse.
bool read_once(std::atomic<int>& slot, const char* name, bool (*parse)(const std::optional<std::string>&)) {
  int v = slot.load(std::memory_order_relaxed);
  if (v >= 0) return v == 1;
  int fresh = parse(platform::read_setting(name)) ? 1 : 0;
  int expected = -1;
  slot.compare_exchange_strong(expected, fresh, std::memory_order_relaxed);
  return slot.load(std::memory_order_relaxed) == 1;
}

}  // namespace

bool parse_stackvec_value(const std::optional<std::string>& value) {
  return value && (*value == "arc_array" || *value == "arc");
}

bool parse_push_mode_value(const std::optional<std::string>& value) {
  return value && (*value == "eager" || *value == "harder");
}

bool stackvec_uses_shared_arrays() { return read_once(g_shared, "STACKVEC", parse_stackvec_value); }
bool push_mode_eager() { return read_once(g_eager, "PUSH_MODE", parse_push_mode_value); }

StackVecSettingsOverride::StackVecSettingsOverride(bool shared_arrays, bool eager_push)
    : saved_shared_(stackvec_uses_shared_arrays()), saved_eager_(push_mode_eager()) {
  g_shared.store(shared_arrays ? 1 : 0, std::memory_order_relaxed);
  g_eager.store(eager_push ? 1 : 0, std::memory_order_relaxed);
}

StackVecSettingsOverride::~StackVecSettingsOverride() {
  g_shared.store(saved_shared_ ? 1 : 0, std::memory_order_relaxed);
  g_eager.store(saved_eager_ ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace quarvel::ds::stack_vecs
