#include "compiler/pipeline/compile_thread.hpp"

#include <pthread.h>

namespace quarvel::compiler::pipeline {
namespace {

void* run_job(void* job) {
  (*static_cast<const std::function<void()>*>(job))();
  return nullptr;
}

}  // namespace

bool run_on_compile_stack(const std::function<void()>& job) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attributes, kCompileStackBytes) == 0 &&
                 pthread_create(&thread, &attributes, &run_job,
                                const_cast<void*>(static_cast<const void*>(&job))) == 0;
  pthread_attr_destroy(&attributes);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace quarvel::compiler::pipeline
