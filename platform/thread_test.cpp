#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/testing/gate.h"
#include "platform/testing/thread_faults.h"
#include "platform/testing/thread_stacks.h"

namespace tb::platform {
namespace {

using testing::FailThreadStartsFrom;

// Joining is what makes the body's writes visible and ends it: Join, destruction and move assignment
// each wait for the thread they held; Detach lets it run on.
TEST(ThreadTest, EveryWayOfLettingGoWaitsOrDetaches) {
  struct Row {
    const char* name;
    void (*let_go)(Thread& t);
    bool waits;
  };
  const Row rows[] = {
      {"Join", [](Thread& t) { t.Join(); }, true},
      {"destruction", [](Thread& t) { Thread gone = std::move(t); }, true},
      {"move assignment over it", [](Thread& t) { t = Thread(); }, true},
      {"Detach", [](Thread& t) { t.Detach(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto release = std::make_shared<tb::testing::Gate>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Result<Thread> t = StartThread({.name = "worker"}, [release, ended] {
      release->Wait();
      ended->store(true);
    });
    ASSERT_TRUE(t.ok()) << t.status().text();
    ASSERT_TRUE(release->WaitEntered(1));
    EXPECT_TRUE(t.value().joinable());
    if (row.waits) release->Open();  // the thread can end: a wait for it returns
    row.let_go(t.value());
    EXPECT_FALSE(t.value().joinable());
    EXPECT_EQ(ended->load(), row.waits);
    release->Open();
  }
}

// An exception that leaves a body ends its thread, not the process: std::terminate would end the run
// with a signal instead of 0. Standard error (the panic file in the launcher) gets one line that says
// which thread ended and why.
TEST(ThreadTest, AnExceptionLeavingTheBodyEndsOnlyItsThreadAndIsReported) {
  struct Row {
    const char* name;
    void (*body)();
    const char* line;
  };
  const Row rows[] = {
      {"std::exception", [] { throw std::runtime_error("out of luck"); },
       "thread thrower ended by an exception: out of luck\n"},
      {"anything else", [] { throw 7; }, "thread thrower ended by an exception: unknown\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::testing::internal::CaptureStderr();
    Result<Thread> t = StartThread({.name = "thrower"}, row.body);
    ASSERT_TRUE(t.ok()) << t.status().text();
    t.value().Join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.line);
  }
}

// A thread that holds its own handle and lets it go (the last owner of a serving loop may be the loop)
// cannot wait for itself: it detaches instead of deadlocking or ending the process.
TEST(ThreadTest, JoinFromTheThreadItselfDetaches) {
  // Shared with the thread, which outlives the test's wait (it is detached).
  auto handle = std::make_shared<Thread>();
  auto stored = std::make_shared<tb::testing::Gate>();
  auto done = std::make_shared<tb::testing::Gate>();
  Result<Thread> t = StartThread({.name = "self"}, [handle, stored, done] {
    stored->Wait();
    handle->Join();
    done->Wait();
  });
  ASSERT_TRUE(t.ok()) << t.status().text();
  *handle = std::move(t).value();
  stored->Open();
  ASSERT_TRUE(done->WaitEntered(1));
  EXPECT_FALSE(handle->joinable());
  done->Open();
}

// Stack sizes below the system's minimum are raised to it, not refused; a stack of a size chosen for
// a thread is usable to its depth.
TEST(ThreadTest, StackSizes) {
  for (size_t size : {size_t{1}, size_t{16} * 1024, size_t{64} * 1024 + 1, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::atomic<bool> ran{false};
    Result<Thread> t = StartThread({.name = "sized", .stack_size = size}, [&ran] {
      volatile char buffer[8 * 1024];  // deeper than any minimum's first page
      buffer[0] = 1;
      buffer[sizeof buffer - 1] = buffer[0];
      ran.store(true);
    });
    ASSERT_TRUE(t.ok()) << t.status().text();
    t.value().Join();
    EXPECT_TRUE(ran.load());
  }
}

// A start the system refuses is a value naming the thread and the system's reason; the body never
// runs and is destroyed on the caller's thread (whatever it captured is released at once).
TEST(ThreadTest, RefusedStartIsAValue) {
  auto captured = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  // More than any address space holds: the system itself refuses it.
  Result<Thread> t = StartThread({.name = "huge stack", .stack_size = size_t{1} << 60},
                                 [captured, &ran] { ran.store(true); });
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.status().text().rfind("start thread huge stack: ", 0), 0u) << t.status().text();
  EXPECT_GT(t.status().text().size(), std::string("start thread huge stack: ").size());
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_FALSE(ran.load());
}

// The test hook fails the n-th start after it is made and every later one, through the system's
// error path, and counts what was asked for; once gone, starts succeed again.
TEST(ThreadTest, InjectedFailuresFromTheNthStart) {
  const std::string reason = testing::InjectedStartFailure();
  for (int64_t from : {1, 2, 3}) {
    SCOPED_TRACE(from);
    std::atomic<int> ran{0};
    {
      FailThreadStartsFrom fail(from);
      for (int64_t i = 1; i <= 4; ++i) {
        Result<Thread> t = StartThread({.name = "number " + std::to_string(i)}, [&ran] { ran.fetch_add(1); });
        if (i < from) {
          ASSERT_TRUE(t.ok()) << t.status().text();
        } else {
          ASSERT_FALSE(t.ok());
          EXPECT_EQ(t.status().text(), "start thread number " + std::to_string(i) + ": " + reason);
        }
      }
      EXPECT_EQ(fail.starts(), 4);
    }
    EXPECT_EQ(ran.load(), from - 1);
    Result<Thread> after = StartThread({.name = "after"}, [] {});
    EXPECT_TRUE(after.ok()) << after.status().text();
  }
}

// The stack measurement that the program's stack sizes rest on sees a body's frames: one that puts
// 96 KiB on its stack is measured at least that deep, one that puts nothing there far less, and
// threads of the same name keep their peak.
TEST(ThreadTest, StackMeasurementSeesTheBodysDepth) {
  testing::MeasureThreadStacks measure;
  auto deep = [] {
    volatile char buffer[96 * 1024];
    for (size_t i = 0; i < sizeof buffer; i += 512) buffer[i] = 1;
  };
  for (const char* name : {"shallow", "deep", "shallow"}) {
    Result<Thread> t = StartThread(
        {.name = name, .stack_size = size_t{512} * 1024},
        std::string(name) == "deep" ? std::function<void()>(deep) : [] {});
    ASSERT_TRUE(t.ok()) << t.status().text();
  }
#ifdef _WIN32
  EXPECT_FALSE(measure.PeakOf("deep").has_value());
#else
  ASSERT_TRUE(measure.PeakOf("deep").has_value());
  ASSERT_TRUE(measure.PeakOf("shallow").has_value());
  EXPECT_GE(*measure.PeakOf("deep"), size_t{96} * 1024);
  EXPECT_LT(*measure.PeakOf("deep"), size_t{160} * 1024);
  EXPECT_LT(*measure.PeakOf("shallow"), size_t{48} * 1024);
  EXPECT_FALSE(measure.PeakOf("never started").has_value());
  std::printf("stack use: shallow body %zu bytes, 96 KiB body %zu bytes\n", *measure.PeakOf("shallow"),
              *measure.PeakOf("deep"));
#endif
}

}  // namespace
}  // namespace tb::platform
