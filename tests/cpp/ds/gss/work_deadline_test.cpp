// The stack-work deadline: inert without a scope, throws soon after a passed
// deadline, and the inner scope of two is the one polled until it closes.
#include <gtest/gtest.h>

#include <optional>

#include "ds/gss/work_deadline.hpp"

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

}  // namespace
}  // namespace quarvel::ds::gss
