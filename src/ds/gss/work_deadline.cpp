#include "ds/gss/work_deadline.hpp"

namespace quarvel::ds::gss {

namespace detail {
thread_local AdvanceDeadlineScope* current_deadline_scope = nullptr;
}

namespace {
constexpr std::uint32_t POLLS_PER_CLOCK_READ = 32;
}

AdvanceDeadlineScope::AdvanceDeadlineScope(Clock::time_point deadline)
    : deadline_(deadline), outer_(detail::current_deadline_scope) {
  detail::current_deadline_scope = this;
}

AdvanceDeadlineScope::~AdvanceDeadlineScope() { detail::current_deadline_scope = outer_; }

void AdvanceDeadlineScope::tick() {
  if (--countdown_ != 0) return;
  countdown_ = POLLS_PER_CLOCK_READ;
  if (Clock::now() >= deadline_) throw AdvanceDeadlinePassed{};
}

}  // namespace quarvel::ds::gss
