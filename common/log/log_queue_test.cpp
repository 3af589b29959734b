#include "common/log/log_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace tb::log {
namespace {

LogItem Entry(int n) {
  LogItem item;
  item.content = "entry " + std::to_string(n);
  return item;
}

// Pushes and pops in a seeded random mix, against a bounded FIFO model: every refusal, every entry
// and its order must match, through the phase where the ring is still growing (pops before it first
// fills move its head) and through wrap-arounds after.
TEST(LogQueueTest, MatchesABoundedFifoThroughGrowthAndWrapAround) {
  struct Case {
    size_t capacity;
    int push_percent;  // share of steps that push; the rest pop
  };
  const Case cases[] = {{1, 50}, {2, 60}, {3, 70}, {5, 55}, {8, 80}, {1000, 65}};
  for (const Case& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    LogQueue queue(c.capacity);
    std::deque<std::string> model;
    std::mt19937 rng(static_cast<uint32_t>(c.capacity));
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
      if (static_cast<int>(rng() % 100) < c.push_percent) {
        LogItem item = Entry(next);
        const bool room = model.size() < c.capacity;
        ASSERT_EQ(queue.TryPush(item), room) << "step " << step;
        if (room) {
          model.push_back(Entry(next).content);
          ++next;
        } else {
          EXPECT_EQ(item.content, Entry(next).content) << "a refused entry must be left untouched";
        }
      } else {
        std::optional<LogItem> got = queue.TryPop();
        ASSERT_EQ(got.has_value(), !model.empty()) << "step " << step;
        if (got) {
          EXPECT_EQ(got->content, model.front()) << "step " << step;
          model.pop_front();
        }
      }
      ASSERT_EQ(queue.size(), model.size());
    }
  }
}

// A producer blocked on a full queue goes on once a consumer makes room, and its entry lands behind
// the ones already queued. The producer is detached and shares the queue, so that a Push that never
// returns fails the test instead of hanging it.
TEST(LogQueueTest, BlockedPushResumesWhenRoomIsMade) {
  auto queue = std::make_shared<LogQueue>(2);
  queue->Push(Entry(0));
  queue->Push(Entry(1));
  std::promise<void> done;
  std::future<void> pushed = done.get_future();
  std::thread([queue, done = std::move(done)]() mutable {
    queue->Push(Entry(2));
    done.set_value();
  }).detach();
  ASSERT_EQ(pushed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "Push returned although the queue was full";
  std::optional<LogItem> first = queue->TryPop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->content, "entry 0");
  ASSERT_EQ(pushed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "Push stayed blocked after a pop made room";
  StopSignal stop;
  for (int n : {1, 2}) {
    std::optional<LogItem> got = queue->PopUnlessStopped(stop);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->content, Entry(n).content);
  }
  EXPECT_EQ(queue->size(), 0U);
}

}  // namespace
}  // namespace tb::log
