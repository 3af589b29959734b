#include "platform/deadline.h"

#include <gtest/gtest.h>

namespace tb::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every deadline reads back as set, the clock's epoch included (an easy value to mistake for
// "none"), and no deadline reads back as none.
TEST(AtomicDeadlineTest, ReadsBackWhatWasSet) {
  AtomicDeadline d;
  EXPECT_EQ(d.Get(), std::nullopt);
  for (Clock::time_point t : {Clock::time_point{}, Clock::now(), Clock::now() + std::chrono::hours(1),
                              Clock::time_point(std::chrono::nanoseconds(-5))}) {
    d.Set(t);
    EXPECT_EQ(d.Get(), Deadline(t));
  }
  d.Set(std::nullopt);
  EXPECT_EQ(d.Get(), std::nullopt);
  EXPECT_EQ(AtomicDeadline(Clock::time_point{}).Get(), Deadline(Clock::time_point{}));
}

TEST(WaitTimeoutTest, Table) {
  struct Row {
    const char* name;
    Deadline deadline;
    int cap_ms;
    int min_ms;  // the result lies in [min_ms, max_ms]
    int max_ms;
  };
  const Clock::time_point now = Clock::now();
  const Row rows[] = {
      {"no deadline, no cap: wait without limit", std::nullopt, -1, -1, -1},
      {"no deadline, a cap", std::nullopt, 50, 50, 50},
      {"passed", now - milliseconds(5), -1, 0, 0},
      {"passed, with a cap", now - milliseconds(5), 50, 0, 0},
      {"ahead", now + milliseconds(10000), -1, 9000, 10000},
      {"ahead, beyond the cap", now + milliseconds(10000), 50, 50, 50},
      {"ahead, within the cap", now + milliseconds(10000), 60000, 9000, 10000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int ms = WaitTimeoutMs(row.deadline, row.cap_ms);
    EXPECT_GE(ms, row.min_ms);
    EXPECT_LE(ms, row.max_ms);
  }
}

// The time left is rounded up: a wait of the returned length never ends before the deadline.
TEST(WaitTimeoutTest, NeverEndsBeforeTheDeadline) {
  for (auto ahead :
       {std::chrono::microseconds(1), std::chrono::microseconds(1500), std::chrono::microseconds(999)}) {
    const Clock::time_point deadline = Clock::now() + ahead;
    const int ms = WaitTimeoutMs(deadline);
    EXPECT_GE(Clock::now() + milliseconds(ms), deadline) << ahead.count() << " us ahead";
  }
  EXPECT_FALSE(DeadlinePassed(std::nullopt));
  EXPECT_TRUE(DeadlinePassed(Clock::now() - milliseconds(1)));
}

}  // namespace
}  // namespace tb::platform
