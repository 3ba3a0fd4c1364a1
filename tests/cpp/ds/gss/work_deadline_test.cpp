// The stack-work deadline: inert without a scope, throws soon after a passed
// deadline, and the inner scope of two is the one polled until it closes.
#include <gtest/gtest.h>

#include <optional>

#include "ds/gss/work_deadline.hpp"
#include "platform/errors.hpp"

namespace quarvel::ds::gss {
namespace {

using Clock = AdvanceDeadlineScope::Clock;

// Polls until the first throw; the number of polls it took, or none.
std::optional<int> polls_until_throw(int limit) {
  for (int i = 1; i <= limit; ++i) {
    try {
      poll_advance_deadline();
    } catch (const AdvanceDeadlinePassed&) {
      return i;
    }
  }
  return std::nullopt;
}

TEST(WorkDeadlineTest, ScopesDecideWhetherPollsThrow) {
  EXPECT_EQ(polls_until_throw(1000), std::nullopt);
  {
    AdvanceDeadlineScope far(Clock::now() + std::chrono::hours(1));
    EXPECT_EQ(polls_until_throw(1000), std::nullopt);
    {
      AdvanceDeadlineScope passed(Clock::now() - std::chrono::seconds(1));
      std::optional<int> first = polls_until_throw(1000);
      ASSERT_TRUE(first);
      EXPECT_LE(*first, 32);
      EXPECT_EQ(polls_until_throw(32), 32);  // every clock read after that throws again
    }
    EXPECT_EQ(polls_until_throw(1000), std::nullopt);
  }
  EXPECT_EQ(polls_until_throw(1000), std::nullopt);
}

// The work budget of one terminal: only the outermost scope sets it, the
// poll past the limit stops with the message naming it, and polls outside
// every scope count nothing.
TEST(WorkDeadlineTest, WorkScopeStopsPastItsLimitOnly) {
  for (std::uint64_t i = 0; i < 2 * ADVANCE_WORK_LIMIT; ++i) poll_advance_deadline();
  auto polls_until_stop = [](std::uint64_t limit) -> std::optional<std::uint64_t> {
    for (std::uint64_t i = 1; i <= limit; ++i) {
      try {
        poll_advance_deadline();
      } catch (const OperationError& e) {
        EXPECT_EQ(e.message(), "the parse is too ambiguous: one terminal took more than " +
                                   std::to_string(ADVANCE_WORK_LIMIT) + " steps of stack work");
        return i;
      }
    }
    return std::nullopt;
  };
  for (bool nested : {false, true}) {
    AdvanceWorkScope outer;
    for (std::uint64_t i = 0; i < ADVANCE_WORK_LIMIT / 2; ++i) poll_advance_deadline();
    std::optional<AdvanceWorkScope> inner;
    if (nested) inner.emplace();  // does not restart the count
    EXPECT_EQ(polls_until_stop(ADVANCE_WORK_LIMIT), ADVANCE_WORK_LIMIT - ADVANCE_WORK_LIMIT / 2 + 1);
  }
  EXPECT_EQ(polls_until_stop(2 * ADVANCE_WORK_LIMIT), std::nullopt);
}

}  // namespace
}  // namespace quarvel::ds::gss
