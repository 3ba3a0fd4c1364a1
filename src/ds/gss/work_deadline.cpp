/*
 * Keeps the per-thread record that polls consult: a work budget set by the outermost work scope,
 * and a chain of deadline scopes in which the newest is polled and each restores its predecessor
 * when it ends.
 */
#include "ds/gss/work_deadline.hpp"

#include <string>

#include "platform/errors.hpp"

namespace quarvel::ds::gss {

namespace detail {
constinit thread_local AdvanceWorkState advance_work;

void advance_work_exhausted() {
  advance_work.work_counted = false;  // the scopes being unwound reset it anyway
  throw OperationError("the parse is too ambiguous: one terminal took more than " + std::to_string(ADVANCE_WORK_LIMIT) +
                       " steps of stack work");
}
}  // namespace detail

AdvanceWorkScope::AdvanceWorkScope() {
  detail::AdvanceWorkState& work = detail::advance_work;
  outermost_ = !work.work_counted;
  if (!outermost_) return;
  work.work_counted = true;
  // A poll throws when its decrement reaches zero, so the extra one lets exactly 4194304 polls
  // pass and stops the next.
  work.work_left = ADVANCE_WORK_LIMIT + 1;
}

AdvanceWorkScope::~AdvanceWorkScope() {
  if (outermost_) detail::advance_work.work_counted = false;
}

namespace {
constexpr std::uint32_t POLLS_PER_CLOCK_READ = 32;
}

AdvanceDeadlineScope::AdvanceDeadlineScope(Clock::time_point deadline)
    : deadline_(deadline), outer_(detail::advance_work.deadline_scope) {
  detail::advance_work.deadline_scope = this;
}

AdvanceDeadlineScope::~AdvanceDeadlineScope() { detail::advance_work.deadline_scope = outer_; }

void AdvanceDeadlineScope::tick() {
  // The countdown starts at 1, so a scope's first poll reads the clock and notices a deadline
  // already passed.
  if (--countdown_ != 0) return;
  countdown_ = POLLS_PER_CLOCK_READ;
  if (Clock::now() >= deadline_) throw AdvanceDeadlinePassed{};
}

}  // namespace quarvel::ds::gss
