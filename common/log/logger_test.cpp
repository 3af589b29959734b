#include "common/log/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "common/log/line_format.h"
#include "common/log/log.h"
#include "common/log/log_test_util.h"
#include "platform/process.h"
#include "platform/testing/thread_faults.h"
#include "platform/testing/thread_stacks.h"
#include "platform/thread.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tb::log {
namespace {

using testing::FakeClock;
using testing::LocalTimePoint;
using testing::ReadFile;
using testing::ReadLines;
using testing::TempDir;

constexpr std::chrono::seconds kPatience{60};  // generous: the machine is shared and slow under TSan

// Holds the consumer that takes the n-th entry (the first by default; or each of several) until
// released; every other entry passes. Lets a test fill the queue while a consumer is known to be busy.
class Gate {
 public:
  void HoldAt(int n) TB_EXCLUDES(mu_) { HoldAt(std::set<int>{n}); }
  void HoldAt(std::set<int> ns) TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    hold_at_ = std::move(ns);
  }
  // Holds every consumer at every entry until Open: consumers that never write (a FIFO as the file).
  void HoldAll() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    hold_all_ = true;
  }
  void Pass() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!hold_all_ && !hold_at_.contains(++calls_)) return;
    ++held_count_;
    held_ = true;
    changed_.NotifyAll();
    while (!open_) changed_.Wait(lock);
  }
  int held_count() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return held_count_;
  }
  void WaitUntilHeld() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!held_) {
      if (!changed_.WaitUntil(lock, deadline) && !held_) break;
    }
    ASSERT_TRUE(held_);
  }
  void Open() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    open_ = true;
    changed_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar changed_;  // signalled when held_ or open_ changes
  std::set<int> hold_at_ TB_GUARDED_BY(mu_) = {1};
  bool hold_all_ TB_GUARDED_BY(mu_) = false;
  int calls_ TB_GUARDED_BY(mu_) = 0;
  int held_count_ TB_GUARDED_BY(mu_) = 0;
  bool held_ TB_GUARDED_BY(mu_) = false;
  bool open_ TB_GUARDED_BY(mu_) = false;
};

// A logger with its own filter, folder and clock.
class LoggerTest : public ::testing::Test {
 protected:
  explicit LoggerTest(bool debug = true) : debug_(debug) {}

  LoggerOptions Options() {
    LoggerOptions options;
    options.now = [this] { return clock_.Now(); };
    options.logs_dir = [this] { return logs_.string(); };
    options.is_debug = [this] { return debug_; };
    options.capture_stderr = false;  // the real redirection is tested in a child process
    options.before_write = [this] { gate_.Pass(); };
    options.process_names = &LookUpProcessNames;
    // Waits that never run out, so that a consumer slowed by a loaded machine is never taken as stuck;
    // the tests of the bounds set their own.
    options.full_queue.room_wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
    return options;
  }

  void Log(int64_t level, const std::string& text) { logger_->LogPrint(level, "T", text); }

  std::vector<std::string> Lines(const std::string& name) { return ReadLines(logs_ / name); }

  // The content of a line: what follows "[tag] ".
  static std::string ContentOf(const std::string& line) {
    const size_t at = line.find("] ");
    return at == std::string::npos ? line : line.substr(at + 2);
  }

  TempDir dir_;
  std::filesystem::path logs_ = dir_.path() / "PairDesk" / "logs";
  FakeClock clock_{LocalTimePoint(2024, 4, 1, 9, 0, 0)};
  bool debug_;
  Gate gate_;
  detail::Filter filter_;
  std::unique_ptr<Logger> logger_ = std::make_unique<Logger>(filter_, Options());
};

TEST_F(LoggerTest, StartupLineIsTheFirstEntryAfterTheBanner) {
  gate_.Open();
  logger_->OnProgramStart();
  Log(kWarning, "after start");
  logger_->Init("mod", 3);
  ASSERT_TRUE(logger_->WaitForWritten(2, kPatience));
  const auto lines = Lines("2024-04-01_mod_001.log");
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_NE(lines[0].find(" I [Log] log_files.cpp:"), std::string::npos) << lines[0];
  const std::regex startup(R"(04-01 09:00:00\.000 +(\d+) +\d+ +1 D \[Log\] logger\.cpp:\d+ )"
                           R"(Process\((\d+)\):tb_log_test(\.exe)?, ParentProcess\((-?\d+)\):(.+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, startup)) << lines[1];
  EXPECT_EQ(m[1].str(), std::to_string(platform::ProcessId()));
  EXPECT_EQ(m[2].str(), std::to_string(platform::ProcessId()));
  EXPECT_EQ(m[4].str(), std::to_string(platform::ParentProcessId()));
  EXPECT_EQ(m[5].str(), logger_->parent_name());
#ifndef _WIN32
  // Under Wine the parent is no Windows process: there it is -1 and "unknown".
  EXPECT_NE(m[5].str(), "unknown");
#endif
  EXPECT_EQ(ContentOf(lines[2]), "after start");
}

// The names are those of the moment the program starts, looked up once: a parent that ends before
// the log is written still shows under the name it had then, and the line is finished before Init.
TEST_F(LoggerTest, ProcessNamesAreLookedUpAtProgramStart) {
  gate_.Open();
  int lookups = 0;
  LoggerOptions options = Options();
  options.process_names = [&lookups] {
    ++lookups;  // later lookups would find the parent gone
    return lookups == 1 ? ProcessNames{"launcher.exe", 77, "browser.exe"}
                        : ProcessNames{"launcher.exe", 77, "unknown"};
  };
  Logger logger(filter_, options);
  logger.OnProgramStart();
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(logger.parent_name(), "browser.exe");
  clock_.Set(LocalTimePoint(2024, 4, 1, 9, 5, 0));  // the line keeps the time it was made at
  logger.Init("mod", 0);
  ASSERT_TRUE(logger.WaitForWritten(1, kPatience));
  EXPECT_EQ(lookups, 1);
  const auto lines = Lines("2024-04-01_mod_001.log");
  ASSERT_EQ(lines.size(), 2U);
  const std::string want =
      "Process(" + std::to_string(platform::ProcessId()) + "):launcher.exe, ParentProcess(77):browser.exe";
  EXPECT_TRUE(lines[1].starts_with("04-01 09:00:00.000 ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(want)) << lines[1];
}

TEST_F(LoggerTest, MinimumLevelFiltersBeforeFormatting) {
  gate_.Open();
  logger_->Init("mod", 3);
  for (int64_t level : {-1, 0, 1, 2, 3, 4, 7}) Log(level, "level " + std::to_string(level));
  ASSERT_TRUE(logger_->WaitForWritten(3, kPatience));
  logger_.reset();  // joins the consumer: nothing else can arrive
  const auto lines = Lines("2024-04-01_mod_001.log");
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_NE(lines[1].find(" W [T] level 3"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" E [T] level 4"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" D [T] level 7"), std::string::npos) << lines[3];
}

TEST_F(LoggerTest, WithoutAConsumerThe1001stEntryIsDropped) {
  for (int i = 0; i < 1001; ++i) Log(kDebug, "entry " + std::to_string(i));  // must not block or fail
  EXPECT_EQ(logger_->queued(), kQueueCapacity);
  // The queue kept the first 1000 in order; they are written once a consumer runs.
  gate_.Open();
  logger_->Init("mod", 0);
  ASSERT_TRUE(logger_->WaitForWritten(1000, kPatience));
  logger_.reset();
  const auto lines = Lines("2024-04-01_mod_001.log");
  ASSERT_EQ(lines.size(), 1001U);
  EXPECT_EQ(ContentOf(lines[1]), "entry 0");
  EXPECT_EQ(ContentOf(lines[1000]), "entry 999");
}

TEST_F(LoggerTest, FullQueueWithAConsumerRestartsItAndLosesNothing) {
  gate_.HoldAt(2);
  logger_->Init("mod", 0);
  Log(kDebug, "first");  // opens the first consumer's file
  Log(kDebug, "held");   // the first consumer takes it and stops at the gate
  gate_.WaitUntilHeld();
  for (int i = 0; i < static_cast<int>(kQueueCapacity); ++i) Log(kDebug, "queued " + std::to_string(i));
  EXPECT_EQ(logger_->queued(), kQueueCapacity);
  EXPECT_EQ(logger_->consumer_starts(), 1U);
  // The queue is full and its consumer stuck: this call starts a second consumer and waits for room.
  Log(kDebug, "overflow");
  EXPECT_EQ(logger_->consumer_starts(), 2U);
  ASSERT_TRUE(logger_->WaitForWritten(kQueueCapacity + 2, kPatience));
  gate_.Open();  // the first consumer writes its entry, sees its stop signal and ends
  ASSERT_TRUE(logger_->WaitForWritten(kQueueCapacity + 3, kPatience));
  logger_.reset();

  // The restarted consumer began a file of its own, with the next number.
  const auto first = Lines("2024-04-01_mod_001.log");
  const auto second = Lines("2024-04-01_mod_002.log");
  ASSERT_EQ(first.size(), 3U);
  EXPECT_EQ(ContentOf(first[1]), "first");
  EXPECT_EQ(ContentOf(first[2]), "held");
  ASSERT_EQ(second.size(), kQueueCapacity + 2);
  for (size_t i = 0; i < kQueueCapacity; ++i) {
    ASSERT_EQ(ContentOf(second[i + 1]), "queued " + std::to_string(i));
  }
  EXPECT_EQ(ContentOf(second.back()), "overflow");
}

// A restarted consumer that is still on its first entry (opening its file) is not stuck: a queue that
// fills again meanwhile waits for it rather than starting one more consumer, so that a burst of entries
// cannot start a thread and a file per entry. Nothing is lost.
TEST_F(LoggerTest, AFullQueueWaitsForAConsumerStillOnItsFirstEntry) {
  gate_.HoldAt({2, 3});  // the first consumer at its second entry, the second at its first
  logger_->Init("mod", 0);
  Log(kDebug, "first");
  Log(kDebug, "held");
  gate_.WaitUntilHeld();
  for (int i = 0; i < static_cast<int>(kQueueCapacity); ++i) Log(kDebug, "queued " + std::to_string(i));
  Log(kDebug, "overflow");  // restarts the consumer; the new one takes an entry and is held
  EXPECT_EQ(logger_->consumer_starts(), 2U);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (gate_.held_count() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(gate_.held_count(), 2);
  // The queue is full again while the new consumer is still on its first entry.
  std::thread burst([this] {
    for (int i = 0; i < 50; ++i) Log(kDebug, "burst " + std::to_string(i));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for a wrong restart to happen
  EXPECT_EQ(logger_->consumer_starts(), 2U) << "a consumer still opening its file was replaced";
  // Once it has written, a consumer that falls behind the burst may be replaced again, as any other.
  gate_.Open();
  burst.join();
  ASSERT_TRUE(logger_->WaitForWritten(kQueueCapacity + 3 + 50, kPatience));
}

// Consumers that never write (every one of them held at its first entry, as a FIFO for a log file or
// a full pipe for standard output would hold them). Each producer's wait is bounded, each consumer is
// waited for at most once, and after the cap of stuck consumers entries are dropped at once: a run of
// thousands of log calls still ends. The last consumer given up on stays the running one, so that once
// it comes loose everything accepted is written and logging goes on.
class StuckConsumerTest : public LoggerTest {
 protected:
  static constexpr std::chrono::milliseconds kRoomWait{100};
  static constexpr int kMaxStuck = 3;
  // Far beyond every bounded wait a run below can make (kMaxStuck x kRoomWait), far below forever.
  static constexpr std::chrono::seconds kRunBound{20};

  StuckConsumerTest() {
    LoggerOptions options = Options();
    options.full_queue = FullQueueLimits{.room_wait = kRoomWait, .max_stuck_consumers = kMaxStuck};
    logger_ = std::make_unique<Logger>(filter_, options);
    gate_.HoldAll();
  }
  ~StuckConsumerTest() override { gate_.Open(); }  // so that the logger can join its consumers

  // Logs `count` entries on a thread of its own; true when they were all made within kRunBound. The
  // thread is joined in any case (after the gate opens, when it was not done).
  bool LogsEnd(int count, const std::string& prefix) {
    auto logged = std::async(std::launch::async, [this, count, prefix] {
      for (int i = 0; i < count; ++i) Log(kDebug, prefix + std::to_string(i));
    });
    const bool ended = logged.wait_for(kRunBound) == std::future_status::ready;
    if (!ended) gate_.Open();
    logged.get();
    return ended;
  }

  void FillBehindAHeldConsumer() {
    logger_->Init("mod", 0);
    Log(kDebug, "first");  // the first consumer takes it and never writes it
    gate_.WaitUntilHeld();
    for (int i = 0; i < static_cast<int>(kQueueCapacity); ++i) Log(kDebug, "queued " + std::to_string(i));
    ASSERT_EQ(logger_->queued(), kQueueCapacity);
  }
};

TEST_F(StuckConsumerTest, AProducerFacingAConsumerStillOnItsFirstEntryReturnsWithinItsBound) {
  FillBehindAHeldConsumer();
  ASSERT_TRUE(LogsEnd(1, "overflow ")) << "a full queue waited for a stuck consumer without bound";
  EXPECT_EQ(logger_->stuck_consumers(), 1);
  EXPECT_EQ(logger_->consumer_starts(), 1U) << "the wait is for the consumer, not a restart";
  EXPECT_EQ(logger_->queued(), kQueueCapacity) << "the entry that found no room was dropped";
  // The consumer given up on is not waited for again: the next full queue starts a fresh one, which
  // takes an entry (and is held in turn), making room for this one.
  ASSERT_TRUE(LogsEnd(1, "next "));
  EXPECT_EQ(logger_->consumer_starts(), 2U);
  EXPECT_EQ(logger_->stuck_consumers(), 1);
}

TEST_F(StuckConsumerTest, ARunWhoseEveryConsumerIsStuckStillEnds) {
  FillBehindAHeldConsumer();
  ASSERT_TRUE(LogsEnd(5000, "flood ")) << "a run whose consumers never write did not end";
  EXPECT_EQ(logger_->stuck_consumers(), kMaxStuck);
  EXPECT_EQ(logger_->consumer_starts(), static_cast<uint64_t>(kMaxStuck))
      << "each stuck consumer is replaced once, up to the cap, and no more are started";
  // The last consumer comes loose: it writes what it holds and everything queued, and takes new
  // entries again. The stopped ones write the entry each holds and end.
  gate_.Open();
  EXPECT_TRUE(logger_->WaitForQueuedWritten(kPatience));
  Log(kDebug, "after");
  EXPECT_TRUE(logger_->WaitForQueuedWritten(kPatience));
  logger_.reset();
  std::vector<std::string> contents;
  for (const std::string& name : dir_.Names("PairDesk/logs")) {
    if (name.find("panic") != std::string::npos) continue;
    for (const std::string& line : Lines(name)) contents.push_back(ContentOf(line));
  }
  EXPECT_NE(std::find(contents.begin(), contents.end(), "first"), contents.end());
  EXPECT_NE(std::find(contents.begin(), contents.end(), "queued 999"), contents.end());
  EXPECT_NE(std::find(contents.begin(), contents.end(), "after"), contents.end());
}

#ifndef _WIN32
// The same with real consumers: the next log file is a FIFO nobody reads (numbers 1000 and above are
// always reopened, so every consumer opens it), and each consumer stays in open() for ever. The run
// still ends, with the same bounds. At the end a reader opens and drains the FIFO, so that the
// consumers come loose, write and can be joined.
TEST_F(StuckConsumerTest, ARunWhoseLogFileIsAFifoStillEnds) {
  gate_.Open();
  std::filesystem::create_directories(logs_);
  { std::ofstream(logs_ / "2024-04-01_mod_999.log") << "taken\n"; }
  const std::filesystem::path fifo = logs_ / "2024-04-01_mod_1000.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << "errno " << errno;
  logger_->Init("mod", 0);
  auto logged = std::async(std::launch::async, [this] {
    for (int i = 0; i < static_cast<int>(kQueueCapacity) + 5000; ++i)
      Log(kDebug, "flood " + std::to_string(i));
  });
  const bool ended = logged.wait_for(kRunBound) == std::future_status::ready;
  // The reader comes before the wait for the producer, so that a run that did not end fails here
  // instead of hanging.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << "errno " << errno;
  std::atomic<bool> drained{false};
  std::thread drain([&] {
    char buf[4096];
    while (!drained.load()) {
      if (::read(reader, buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  logged.get();
  EXPECT_TRUE(ended) << "a run whose log file is a FIFO nobody reads did not end";
  EXPECT_EQ(logger_->stuck_consumers(), kMaxStuck);
  EXPECT_EQ(logger_->consumer_starts(), static_cast<uint64_t>(kMaxStuck));
  EXPECT_TRUE(logger_->WaitForQueuedWritten(kPatience));
  logger_.reset();  // joins every consumer
  drained.store(true);
  drain.join();
  ::close(reader);
}
#endif
// A consumer that the system will not start costs entries, never a wait or the process: while no
// consumer can start, an entry that finds the queue full is dropped (the queue keeps its first 1000);
// the first consumer that does start says in the log, ahead of what it writes, how many starts failed
// and why.
TEST_F(LoggerTest, AConsumerThatCannotStartDropsEntriesAndTheNextOneSaysSo) {
  gate_.Open();
  {
    platform::testing::FailThreadStartsFrom fail(1);
    logger_->Init("mod", 0);  // the first start fails
    for (int i = 0; i < static_cast<int>(kQueueCapacity); ++i) Log(kDebug, "queued " + std::to_string(i));
    Log(kDebug, "dropped");  // the queue is full: the second start fails too
    EXPECT_EQ(fail.starts(), 2);
  }
  EXPECT_EQ(logger_->consumer_starts(), 0U);
  EXPECT_EQ(logger_->queued(), kQueueCapacity);
  Log(kDebug, "after");  // the queue is still full: this start succeeds
  EXPECT_EQ(logger_->consumer_starts(), 1U);
  ASSERT_TRUE(logger_->WaitForWritten(kQueueCapacity + 1, kPatience));
  logger_.reset();

  const auto lines = Lines("2024-04-01_mod_001.log");
  ASSERT_EQ(lines.size(), kQueueCapacity + 3);  // the banner, the note, the queue, "after"
  EXPECT_NE(lines[1].find(" E [Log] "), std::string::npos) << lines[1];
  EXPECT_EQ(ContentOf(lines[1]),
            std::string("log consumer could not be started 2 time(s) (start thread log consumer: ") +
                platform::testing::InjectedStartFailure() +
                "); entries that found the queue full meanwhile were dropped");
  for (size_t i = 0; i < kQueueCapacity; ++i) {
    ASSERT_EQ(ContentOf(lines[i + 2]), "queued " + std::to_string(i));
  }
  EXPECT_EQ(ContentOf(lines.back()), "after");
}

// What a consumer uses of its stack while it opens its file, writes entries of every length up to
// 64 KiB and rolls to a new day's file: at most a quarter of the 128 KiB it is started with (times the
// sanitized builds' factor, as the stack itself).
TEST_F(LoggerTest, AConsumerUsesAQuarterOfItsStack) {
  gate_.Open();
  platform::testing::MeasureThreadStacks measure;
  logger_->Init("mod", 0);
  for (size_t length = 1; length <= (size_t{64} << 10); length *= 4) Log(kError, std::string(length, 'x'));
  clock_.Set(clock_.Now() + std::chrono::hours(24));
  Log(kDebug, "next day");
  ASSERT_TRUE(logger_->WaitForQueuedWritten(kPatience));
  logger_.reset();  // joins the consumer
  std::optional<size_t> used = measure.PeakOf("log consumer");
  if (!used) GTEST_SKIP() << "stack use is measured on POSIX only";
  std::printf("log consumer: %zu bytes of stack\n", *used);
  EXPECT_LT(*used * 4, size_t{128} * 1024 * platform::kSanitizedStackFactor);
}

TEST_F(LoggerTest, ManyProducersWithARunningConsumerLoseNothing) {
  gate_.Open();
  logger_->Init("mod", 0);
  constexpr uint64_t kThreads = 4;
  constexpr uint64_t kPerThread = 400;
  std::vector<std::thread> producers;
  for (uint64_t t = 0; t < kThreads; ++t) {
    producers.emplace_back([this, t] {
      for (uint64_t i = 0; i < kPerThread; ++i) Log(kDebug, std::to_string(t) + "/" + std::to_string(i));
    });
  }
  for (std::thread& p : producers) p.join();
  ASSERT_TRUE(logger_->WaitForWritten(kThreads * kPerThread, kPatience));
  logger_.reset();
  // Producers that outrun the consumer restart it, and each restart begins a file; together the files
  // hold each entry exactly once, and each producer's entries keep their order within a file. (Banner
  // lines may stand anywhere: past number 999 consumers share a file.)
  std::multiset<std::string> seen;
  for (const std::string& name : dir_.Names("PairDesk/logs")) {
    std::vector<int> last(kThreads, -1);
    for (const std::string& line : Lines(name)) {
      if (line.find(" I [Log] ") != std::string::npos) continue;
      const std::string content = ContentOf(line);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(content, m, std::regex(R"((\d+)/(\d+))"))) << name << ": " << line;
      seen.insert(content);
      const auto t = static_cast<size_t>(std::stoi(m[1].str()));
      const int n = std::stoi(m[2].str());
      EXPECT_GT(n, last[t]) << name;
      last[t] = n;
    }
  }
  EXPECT_EQ(seen.size(), kThreads * kPerThread);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

TEST_F(LoggerTest, EntriesGoToTheFileOfTheDayTheyWereMade) {
  logger_->Init("mod", 0);
  clock_.Set(LocalTimePoint(2024, 4, 1, 23, 0, 0));
  Log(kDebug, "evening");
  gate_.WaitUntilHeld();  // the consumer holds "evening"; the next entries wait in the queue
  clock_.Set(LocalTimePoint(2024, 4, 1, 23, 59, 59, 999999));
  Log(kDebug, "last millisecond");
  clock_.Set(LocalTimePoint(2024, 4, 2, 0, 0, 0));
  Log(kDebug, "first after midnight");
  clock_.Set(LocalTimePoint(2024, 4, 2, 8, 0, 0));  // all of them are written after midnight
  gate_.Open();
  ASSERT_TRUE(logger_->WaitForWritten(3, kPatience));
  logger_.reset();
  EXPECT_EQ(dir_.Names("PairDesk/logs"),
            (std::vector<std::string>{"2024-04-01_mod_001.log", "2024-04-01_mod_panic_001.log",
                                      "2024-04-02_mod_001.log"}));
  const auto old_day = Lines("2024-04-01_mod_001.log");
  const auto new_day = Lines("2024-04-02_mod_001.log");
  ASSERT_EQ(old_day.size(), 3U);
  EXPECT_TRUE(old_day[2].starts_with("04-01 23:59:59.999")) << old_day[2];
  EXPECT_EQ(ContentOf(old_day[2]), "last millisecond");
  ASSERT_EQ(new_day.size(), 2U);
  EXPECT_TRUE(new_day[1].starts_with("04-02 00:00:00.000")) << new_day[1];
}

TEST_F(LoggerTest, The100001stEntryOpensTheNextFile) {
  gate_.Open();
  logger_->Init("mod", 0);
  // Paced so that the queue never fills: a full queue would restart the consumer, which begins a file
  // of its own and would hide the count.
  constexpr uint64_t kTotal = kMaxEntriesPerFile + 1;
  for (uint64_t i = 0; i < kTotal; ++i) {
    if (i % 500 == 0) {
      ASSERT_TRUE(logger_->WaitForWritten(i, kPatience));
    }
    Log(kDebug, std::to_string(i));
  }
  ASSERT_TRUE(logger_->WaitForWritten(kTotal, kPatience));
  logger_.reset();
  const auto first = Lines("2024-04-01_mod_001.log");
  const auto second = Lines("2024-04-01_mod_002.log");
  ASSERT_EQ(first.size(), kMaxEntriesPerFile + 1);
  EXPECT_EQ(ContentOf(first.back()), std::to_string(kMaxEntriesPerFile - 1));
  ASSERT_EQ(second.size(), 2U);
  EXPECT_NE(second[0].find("[Log]"), std::string::npos);
  EXPECT_EQ(ContentOf(second[1]), std::to_string(kMaxEntriesPerFile));
}

// A peer's text that holds a line break, logged through a format or as plain content, stays inside
// its own entry: the file holds exactly one line per entry, and no line that the peer wrote.
TEST_F(LoggerTest, TextFromOutsideCannotStartALine) {
  gate_.Open();
  logger_->Init("mod", 0);
  const std::string forged = "x\n04-01 09:00:00.000     1     1     1 E [lancher] forged\r\n";
  logger_->logForGo(kDebug, "lancher", LogFormat("OnMessage data:%s", SourcePosition{"/src/client.cpp", 12}),
                    MakePrintfArgs(forged));
  Log(kDebug, forged);
  ASSERT_TRUE(logger_->WaitForWritten(2, kPatience));
  logger_.reset();
  const std::string text = ReadFile(logs_ / "2024-04-01_mod_001.log");
  const auto lines = Lines("2024-04-01_mod_001.log");
  ASSERT_EQ(lines.size(), 3U) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const std::string shown = R"(x\n04-01 09:00:00.000     1     1     1 E [lancher] forged\r\n)";
  EXPECT_EQ(ContentOf(lines[1]), "client.cpp:12 OnMessage data:" + shown);
  EXPECT_EQ(ContentOf(lines[2]), shown);
}

TEST_F(LoggerTest, InitOpensThePanicFileWithTheNextNumber) {
  gate_.Open();
  std::filesystem::create_directories(logs_);
  std::ofstream(logs_ / "2024-04-01_mod_panic_001.log") << "old crash\n";
  std::ofstream(logs_ / "2024-04-01_mod_panic_002.log") << "";
  logger_->Init("mod", 0);
  EXPECT_TRUE(logger_->crash_capture_on());
  EXPECT_EQ(logger_->panic_path(), (logs_ / "2024-04-01_mod_panic_003.log").string());
  EXPECT_TRUE(std::filesystem::exists(logs_ / "2024-04-01_mod_panic_003.log"));
}

TEST_F(LoggerTest, WaitForQueuedWrittenWaitsForEveryAcceptedEntry) {
  logger_->Init("mod", 0);
  for (int i = 0; i < 3; ++i) Log(kDebug, "entry " + std::to_string(i));
  gate_.WaitUntilHeld();  // the first entry is taken but not written
  EXPECT_FALSE(logger_->WaitForQueuedWritten(std::chrono::milliseconds(20)));
  gate_.Open();
  EXPECT_TRUE(logger_->WaitForQueuedWritten(kPatience));
  EXPECT_EQ(logger_->written(), 3U);
}

class LoggerWithoutMarkerTest : public LoggerTest {
 protected:
  LoggerWithoutMarkerTest() : LoggerTest(/*debug=*/false) {}
};

TEST_F(LoggerWithoutMarkerTest, OnlyThePanicFileAndNothingIsWritten) {
  logger_->OnProgramStart();
  Log(kError, "before Init");
  ASSERT_EQ(logger_->queued(), 2U);
  logger_->Init("mod", 0);
  Log(kError, "after Init");  // switched off: not even queued
  EXPECT_EQ(logger_->queued(), 2U);
  EXPECT_EQ(logger_->consumer_starts(), 0U);
  EXPECT_TRUE(logger_->crash_capture_on());
  EXPECT_EQ(dir_.Names("PairDesk/logs"), std::vector<std::string>{"2024-04-01_mod_panic_001.log"});
  // Nobody will write what is queued: waiting for it ends at once, reporting it unwritten.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(logger_->WaitForQueuedWritten(kPatience));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience / 2);
}

TEST_F(LoggerTest, ModuleNameWithASeparatorWritesToStandardOutput) {
  gate_.Open();
  ::testing::internal::CaptureStdout();
  logger_->Init("x/y", 0);
  Log(kWarning, "to standard output");
  const bool written = logger_->WaitForWritten(1, kPatience);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written);
  EXPECT_NE(out.find(" W [T] to standard output\n"), std::string::npos) << out;
  EXPECT_FALSE(logger_->crash_capture_on());
  EXPECT_FALSE(std::filesystem::exists(logs_));
}

// The level wrappers write through the process-wide logger, which in this test binary never gets a
// consumer: the tests read its queue. Each test restores the filter and empties the queue.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override { Drain(); }
  void TearDown() override {
    detail::g_filter.on.store(true);
    detail::g_filter.min_level.store(0);
    Drain();
  }
  static void Drain() {
    while (processLogger().TakeQueued()) {
    }
  }
  static std::vector<std::string> Taken() {
    std::vector<std::string> lines;
    while (std::optional<LogItem> item = processLogger().TakeQueued()) lines.push_back(item->content);
    return lines;
  }
};

TEST_F(WrapperTest, CallerPositionIsTheStatementThatCalledTheWrapper) {
  const int64_t port = 52011;
  D("lancher", "connect to pairdesk rpc port:%d", port);
  const int d_line = __LINE__ - 1;
  W("RpcClient", "SendMessage to %s, serviceId: %d", std::string("dev"), uint8_t{28});
  const int w_line = __LINE__ - 1;
  E("RpcClient", "open strerm fail:%s", "EOF");
  const int e_line = __LINE__ - 2;
  const auto lines = Taken();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_TRUE(lines[0].ends_with(" D [lancher] logger_test.cpp:" + std::to_string(d_line) +
                                 " connect to pairdesk rpc port:52011"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" W [RpcClient] logger_test.cpp:" + std::to_string(w_line) +
                                 " SendMessage to dev, serviceId: 28"))
      << lines[1];
  // A call spread over lines names the line of the call or that of its format, depending on the
  // compiler; both are the caller's.
  const std::regex e_shape(R"( E \[RpcClient\] logger_test\.cpp:()" + std::to_string(e_line) + "|" +
                           std::to_string(e_line + 1) + ") open strerm fail:EOF$");
  EXPECT_TRUE(std::regex_search(lines[2], e_shape)) << lines[2];
}

// Converts to a string and counts how often it was asked to: a measure of whether a log call did any
// formatting work.
struct CountingText {
  static inline int conversions = 0;
  operator std::string_view() const {  // NOLINT(google-explicit-constructor)
    ++conversions;
    return "x";
  }
};

TEST_F(WrapperTest, UnwantedEntriesAreNotFormatted) {
  detail::g_filter.min_level.store(3);
  CountingText::conversions = 0;
  D("T", "%s", CountingText{});
  EXPECT_EQ(CountingText::conversions, 0);
  EXPECT_TRUE(Taken().empty());
  W("T", "%s", CountingText{});
  E("T", "%s", CountingText{});
  EXPECT_EQ(CountingText::conversions, 2);
  const auto lines = Taken();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find(" W [T] "), std::string::npos);
  EXPECT_NE(lines[1].find(" E [T] "), std::string::npos);

  detail::g_filter.min_level.store(0);
  detail::g_filter.on.store(false);
  E("T", "%s", CountingText{});
  LogPrint(kError, "T", "plain");
  EXPECT_EQ(CountingText::conversions, 2);
  EXPECT_TRUE(Taken().empty());
}

TEST_F(WrapperTest, LogPrintUsesTheContentUnchanged) {
  detail::g_filter.min_level.store(-5);
  LogPrint(7, "Log", "no position %d added");
  LogPrint(-1, "Log", "negative");
  const auto lines = Taken();
  ASSERT_EQ(lines.size(), 2U);
  const std::regex shape(
      R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +(\d+) +(\d+) +1 D \[Log\] no position %d added)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << lines[0];
  EXPECT_EQ(m[1].str(), std::to_string(platform::ProcessId()));
  EXPECT_EQ(m[2].str(), std::to_string(platform::CurrentThreadId()));
  EXPECT_TRUE(lines[1].ends_with(" D [Log] negative"));
}

}  // namespace
}  // namespace tb::log
