#include "common/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/base/testing/gate.h"

namespace tb {
namespace {

using std::chrono::milliseconds;

// Bound for what must happen (generous for a loaded machine under sanitizers), and how long a test
// watches for what must not happen.
constexpr std::chrono::seconds kMustHappen{20};
constexpr milliseconds kMustNotHappen{300};

using testing::Gate;

// Many tasks at once never start more threads than the pool's budget: the queue holds the rest, and a
// submitter meets back-pressure (waits) once the queue is full instead of growing anything.
TEST(WorkerPoolTest, ThreadsAndQueueAreCapped) {
  WorkerPool pool("test", 2, 3);
  Gate gate;
  std::atomic<int> done{0};
  auto task = [&] {
    gate.Wait();
    done.fetch_add(1);
  };
  // Two tasks occupy both workers, three fill the queue.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit(task));
  ASSERT_TRUE(gate.WaitEntered(2));
  EXPECT_EQ(pool.queued(), 3u);
  EXPECT_FALSE(pool.TrySubmit(task));

  // The sixth waits for room...
  auto sixth = std::async(std::launch::async, [&] { return pool.Submit(task); });
  EXPECT_EQ(sixth.wait_for(kMustNotHappen), std::future_status::timeout);
  EXPECT_EQ(gate.entered(), 2);
  // ...and goes in once the workers move on.
  gate.Open();
  ASSERT_EQ(sixth.wait_for(kMustHappen), std::future_status::ready);
  EXPECT_TRUE(sixth.get());
  pool.Stop();
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(pool.workers_started(), 2u);
}

// A waiting Submit gives up, queuing nothing, when its stop token is triggered or the pool stops:
// the owner of a stream that closes is never stuck behind a full queue.
TEST(WorkerPoolTest, WaitingSubmitEndsOnStopRequestOrPoolStop) {
  for (bool by_token : {true, false}) {
    SCOPED_TRACE(by_token ? "stop request" : "pool stop");
    WorkerPool pool("test", 1, 1);
    Gate gate;
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.Submit([&] { gate.Wait(); }));
    ASSERT_TRUE(gate.WaitEntered(1));
    ASSERT_TRUE(pool.Submit([&] { ran.fetch_add(1); }));  // fills the queue

    std::stop_source stop;
    auto waiting = std::async(std::launch::async,
                              [&] { return pool.Submit([&] { ran.fetch_add(100); }, stop.get_token()); });
    ASSERT_EQ(waiting.wait_for(kMustNotHappen), std::future_status::timeout);
    std::future<void> stopping;
    if (by_token) {
      stop.request_stop();
    } else {
      // Stop waits for the held worker; the waiting Submit must return before that.
      stopping = std::async(std::launch::async, [&] { pool.Stop(); });
    }
    ASSERT_EQ(waiting.wait_for(kMustHappen), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    gate.Open();
    if (stopping.valid()) stopping.get();
    pool.Stop();
    EXPECT_EQ(ran.load(), 1) << "the queued task runs, the refused one never does";
  }
}

// A worker that hands on more work never blocks on its own pool's full queue with TrySubmit.
TEST(WorkerPoolTest, TrySubmitFromAWorkerNeverWaits) {
  WorkerPool pool("test", 1, 1);
  Gate gate;
  std::promise<std::pair<bool, bool>> results;
  ASSERT_TRUE(pool.Submit([&] {
    const bool first = pool.TrySubmit([&] { gate.Wait(); });  // room: queued
    const bool second = pool.TrySubmit([] {});                // full: refused at once
    results.set_value({first, second});
  }));
  auto f = results.get_future();
  ASSERT_EQ(f.wait_for(kMustHappen), std::future_status::ready);
  EXPECT_EQ(f.get(), std::make_pair(true, false));
  gate.Open();
}

// Stop drains: everything queued before it runs, nothing submitted after it does.
TEST(WorkerPoolTest, StopRunsQueuedTasksThenRefuses) {
  WorkerPool pool("test", 2, 50);
  std::atomic<int> ran{0};
  Gate gate;
  ASSERT_TRUE(pool.Submit([&] { gate.Wait(); }));
  ASSERT_TRUE(pool.Submit([&] { gate.Wait(); }));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(pool.Submit([&] { ran.fetch_add(1); }));
  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  EXPECT_EQ(stopped.wait_for(kMustNotHappen), std::future_status::timeout) << "Stop returned with work left";
  gate.Open();
  ASSERT_EQ(stopped.wait_for(kMustHappen), std::future_status::ready);
  EXPECT_EQ(ran.load(), 40);
  EXPECT_FALSE(pool.Submit([&] { ran.fetch_add(1); }));
  EXPECT_FALSE(pool.TrySubmit([&] { ran.fetch_add(1); }));
  EXPECT_EQ(ran.load(), 40);
}

// A worker whose task has finished takes the next one: work that comes one task at a time is run by
// one thread, not a thread per task.
TEST(WorkerPoolTest, IdleWorkerIsReused) {
  WorkerPool pool("test", 4, 4);
  for (int i = 0; i < 50; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(kMustHappen), std::future_status::ready);
    // The worker counts as idle again once it waits; the next task must find it so.
    const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
    while (pool.idle_workers() != pool.workers_started() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  pool.Stop();
  EXPECT_EQ(pool.workers_started(), 1u);
}

}  // namespace
}  // namespace tb
