// A deadline for the stack work of one bounded call on this thread.
//
// A caller with a time limit (the bounded mask) opens an `AdvanceDeadlineScope`
// around its work; the loops whose work grows with the stacks (the advance
// waves, the deterministic runs, unions, pops) call `poll_advance_deadline`,
// which throws `AdvanceDeadlinePassed` once the innermost scope's deadline has
// passed. Without a scope a poll is one thread-local load. The clock is read
// on every 32nd poll only; each poll stands for a bounded piece of work, so a
// bounded call stops within a few microseconds of its deadline.
//
// The exception leaves nothing half-built behind: stacks are immutable and
// every partial result is dropped on the way out. Whoever opens a scope
// catches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>

namespace quarvel::ds::gss {

struct AdvanceDeadlinePassed : std::exception {
  const char* what() const noexcept override { return "stack work passed its deadline"; }
};

class AdvanceDeadlineScope {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AdvanceDeadlineScope(Clock::time_point deadline);
  ~AdvanceDeadlineScope();
  AdvanceDeadlineScope(const AdvanceDeadlineScope&) = delete;
  AdvanceDeadlineScope& operator=(const AdvanceDeadlineScope&) = delete;

  // Throws when the deadline has passed (reads the clock every 32nd call).
  void tick();

 private:
  Clock::time_point deadline_;
  AdvanceDeadlineScope* outer_;
  std::uint32_t countdown_ = 1;
};

// The stack work that one terminal (an advance, or an exact presence
// question) may take: inside the outermost `AdvanceWorkScope` every poll
// counts, and the poll past `ADVANCE_WORK_LIMIT` stops the operation with a
// ValueError that names the limit. Equal stack sets are shared (see
// node_sharing.hpp), so even a highly ambiguous grammar stays far below it
// for hundreds of terminals; the limit remains the bound on work that grows
// past that, reached in about a second instead of running out of memory.
// Like the deadline, the stop leaves nothing half-built.
inline constexpr std::uint64_t ADVANCE_WORK_LIMIT = std::uint64_t{1} << 22;

class AdvanceWorkScope {
 public:
  AdvanceWorkScope();
  ~AdvanceWorkScope();
  AdvanceWorkScope(const AdvanceWorkScope&) = delete;
  AdvanceWorkScope& operator=(const AdvanceWorkScope&) = delete;

 private:
  bool outermost_;
};

namespace detail {
// One thread-local record rather than three: in a loaded module each
// thread-local is found by a call, and a poll reads all three.
struct AdvanceWorkState {
  AdvanceDeadlineScope* deadline_scope = nullptr;
  std::uint64_t work_left = 0;
  bool work_counted = false;
};
extern constinit thread_local AdvanceWorkState advance_work;
[[noreturn]] void advance_work_exhausted();
}  // namespace detail

inline void poll_advance_deadline() {
  detail::AdvanceWorkState& work = detail::advance_work;
  if (work.work_counted && --work.work_left == 0) [[unlikely]]
    detail::advance_work_exhausted();
  if (AdvanceDeadlineScope* scope = work.deadline_scope) [[unlikely]]
    scope->tick();
}

}  // namespace quarvel::ds::gss
