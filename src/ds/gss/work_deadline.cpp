#include "ds/gss/work_deadline.hpp"

#include <string>

#include "platform/errors.hpp"

namespace quarvel::ds::gss {

namespace detail {
thread_local AdvanceDeadlineScope* current_deadline_scope = nullptr;
thread_local bool advance_work_counted = false;
thread_local std::uint64_t advance_work_left = 0;

void advance_work_exhausted() {
  advance_work_counted = false;  // the scopes being unwound reset it anyway
  throw OperationError("the parse is too ambiguous: one terminal took more than " + std::to_string(ADVANCE_WORK_LIMIT) +
                       " steps of stack work");
}
}  // namespace detail

AdvanceWorkScope::AdvanceWorkScope() : outermost_(!detail::advance_work_counted) {
  if (!outermost_) return;
  detail::advance_work_counted = true;
  detail::advance_work_left = ADVANCE_WORK_LIMIT + 1;
}

AdvanceWorkScope::~AdvanceWorkScope() {
  if (outermost_) detail::advance_work_counted = false;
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
