// Runs a test body on a thread with a serving thread's small stack, to show
// that deep or long input does not exhaust it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace quarvel::test_support {

// AddressSanitizer's redzones make every frame several times larger, so the
// sanitizer build measures against a larger stack.
#if defined(__SANITIZE_ADDRESS__)
#define QUARVEL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARVEL_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(QUARVEL_TEST_UNDER_ASAN)
inline constexpr std::size_t kSmallStackBytes = 4 * 256 * 1024;
#else
inline constexpr std::size_t kSmallStackBytes = 256 * 1024;
#endif

// False when the thread could not be started.
inline bool run_on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStackBytes);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const bool started = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)) == 0;
  if (started) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace quarvel::test_support
