#include "common/log/log_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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

bool PushNow(LogQueue& queue, int n) {
  LogItem item = Entry(n);
  return queue.TryPush(item);
}

// A producer blocked on a full queue goes on once a consumer makes room, whichever way the consumer
// takes the entry (each must wake the waiting producer), and its entry lands behind the ones already
// queued. The producer is detached and shares the queue, so that a push that never returns fails the
// test instead of hanging it; its deadline lies far beyond the wait the test allows, so that only a
// wake-up lets it return in time.
TEST(LogQueueTest, BlockedPushResumesWhenRoomIsMade) {
  struct Row {
    const char* name;
    std::function<std::optional<LogItem>(LogQueue&)> pop;
  };
  const Row rows[] = {
      {"TryPop", [](LogQueue& queue) { return queue.TryPop(); }},
      {"PopUnlessStopped",
       [](LogQueue& queue) {
         StopSignal stop;
         return queue.PopUnlessStopped(stop);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto queue = std::make_shared<LogQueue>(2);
    ASSERT_TRUE(PushNow(*queue, 0));
    ASSERT_TRUE(PushNow(*queue, 1));
    std::promise<bool> done;
    std::future<bool> pushed = done.get_future();
    std::thread([queue, done = std::move(done)]() mutable {
      LogItem item = Entry(2);
      done.set_value(queue->PushUntil(item, std::chrono::steady_clock::now() + std::chrono::hours(1)));
    }).detach();
    ASSERT_EQ(pushed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the push returned although the queue was full";
    std::optional<LogItem> first = row.pop(*queue);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->content, "entry 0");
    ASSERT_EQ(pushed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the push stayed blocked after a pop made room";
    EXPECT_TRUE(pushed.get());
    StopSignal stop;
    for (int n : {1, 2}) {
      std::optional<LogItem> got = queue->PopUnlessStopped(stop);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->content, Entry(n).content);
    }
    EXPECT_EQ(queue->size(), 0U);
  }
}

// With nobody taking entries the push gives up at its deadline, leaves its entry untouched and the
// queue as it was; a deadline already past gives up at once, like TryPush.
TEST(LogQueueTest, PushUntilGivesUpAtItsDeadline) {
  for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(30)}) {
    SCOPED_TRACE(std::to_string(wait.count()) + " ms");
    LogQueue queue(1);
    ASSERT_TRUE(PushNow(queue, 0));
    LogItem item = Entry(1);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    EXPECT_FALSE(queue.PushUntil(item, deadline));
    EXPECT_GE(std::chrono::steady_clock::now(), deadline) << "gave up before its deadline";
    EXPECT_EQ(item.content, "entry 1");
    ASSERT_EQ(queue.size(), 1U);
    EXPECT_EQ(queue.TryPop()->content, "entry 0");
    // With room, the same call takes the entry at once.
    EXPECT_TRUE(queue.PushUntil(item, deadline));
    EXPECT_EQ(queue.TryPop()->content, "entry 1");
  }
}

}  // namespace
}  // namespace tb::log
