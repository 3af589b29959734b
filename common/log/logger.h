// The log's process-wide state and its operations. Internal to the log module: other modules use
// log.h. Tests and benchmarks make Logger objects of their own, with a clock, a logs folder and a debug
// switch of their choosing; the program uses the one processLogger().
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "common/log/log.h"
#include "common/log/log_files.h"
#include "common/log/log_queue.h"

namespace tb::log {

// At most this many entries wait in the queue; it bounds the memory that logging takes.
inline constexpr size_t kQueueCapacity = 1000;

// How long producers wait on a full queue. A producer that finds the queue full while a consumer runs
// waits for room at most room_wait, holding the log lock (so the producers behind it wait for that
// lock). A consumer that made no room in that time is taken as stuck (its file a FIFO nobody reads,
// its standard output a full pipe): it is stopped and never waited for again, and the entry is
// dropped. Once max_stuck_consumers consumers were given up on, entries that find the queue full are
// dropped at once, so the time all producers together spend waiting on consumers that never write is
// at most room_wait x max_stuck_consumers for the logger's whole life.
struct FullQueueLimits {
  // A consumer opens its file at its first entry: milliseconds on a local disk, a few hundred on a
  // slow roaming profile; a consumer that takes half a second for one entry is not keeping up anyway.
  std::chrono::milliseconds room_wait{500};
  // Three stuck consumers (threads that may never end) cost a run at most 1.5 s in all, inside the
  // 5 s the launcher waits for its result, and then the log stops costing anything.
  int max_stuck_consumers = 3;
};

// The names that the start-up line shows: of this process and of its parent ("unknown" when a lookup
// fails), with the parent's id (-1 when there is none).
struct ProcessNames {
  std::string own;
  int64_t parent_id = -1;
  std::string parent;
};

// Looks the names up in the operating system, as they are at the moment of the call.
ProcessNames LookUpProcessNames();

struct LoggerOptions {
  Clock now;                              // the time of entries and banners
  std::function<std::string()> logs_dir;  // asked once, by Init
  std::function<bool()> is_debug;         // asked once, by Init: whether the log is switched on
  // When true, crash capture makes the panic file the process's standard error and installs the crash
  // reporter. When false it only opens and keeps the panic file: for tests that run in-process.
  bool capture_stderr = true;
  // Runs in the consumer thread after it took an entry and before it writes it. A seam for tests and
  // benchmarks that need to hold a consumer still; empty in the program.
  std::function<void()> before_write;
  // Asked once, by OnProgramStart. The program's is LookUpProcessNames; tests give names of their own.
  std::function<ProcessNames()> process_names;
  // The program's are the defaults; tests shorten or lengthen them.
  FullQueueLimits full_queue;

  // The program's choices: the system clock, the logs folder and debug marker of common/global, the
  // real standard error.
  static LoggerOptions ProcessDefaults();
};

class Logger {
 public:
  // filter is the switch and minimum level that this logger obeys and Init writes; it must outlive the
  // logger.
  Logger(detail::Filter& filter, LoggerOptions options);

  // Stops the running consumer and waits for every consumer this logger started. The process-wide
  // logger is never destroyed (threads may still use it while the process exits).
  ~Logger();

  // Consumer threads hold a pointer to their logger.
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Looks up the names of this process and its parent (options' process_names) and queues the start-up
  // line "Process(%d):%s, ParentProcess(%d):%s" at level 1 with tag "Log". The names are those of the
  // moment the program starts: a parent that ends later still shows under its own name.
  // REQUIRES: called before Init, from one thread, before any other thread logs.
  void OnProgramStart();

  // See tb::log::Init. REQUIRES: called once.
  void Init(const std::string& module, int64_t min_level) TB_EXCLUDES(mu_);

  // See tb::log::LogPrint.
  void LogPrint(int64_t level, std::string_view tag, std::string_view content) TB_EXCLUDES(mu_);

  // The formatted call: when the entry is wanted, "<base name>:<line> <message>" goes to LogPrint.
  void logForGo(int64_t level, std::string_view tag, const LogFormat& format, PrintfArgs args)
      TB_EXCLUDES(mu_);

  // --- Observers, for tests, benchmarks and the program's own checks. Thread-safe. ---

  // Takes the oldest queued entry, if any, as a consumer would (without writing it).
  std::optional<LogItem> TakeQueued() { return queue_.TryPop(); }
  size_t queued() const { return queue_.size(); }
  // Entries written so far by all consumer threads together.
  uint64_t written() const { return written_.load(std::memory_order_acquire); }
  // Waits until written() >= count or the timeout passes; returns whether the count was reached.
  bool WaitForWritten(uint64_t count, std::chrono::milliseconds timeout) const;
  // Waits until every entry queued so far has been written, at most `timeout`; returns at once when no
  // consumer runs (the log is off). True when nothing queued is left unwritten.
  bool WaitForQueuedWritten(std::chrono::milliseconds timeout) const TB_EXCLUDES(mu_);
  // Consumers given up on as stuck so far (see FullQueueLimits).
  int stuck_consumers() const TB_EXCLUDES(mu_);
  // Consumer threads started so far (the first start and every restart).
  // Read without the log lock, so that a test can watch it while a producer holds that lock.
  uint64_t consumer_starts() const;
  // Whether crash capture is on, and the panic file's path when it is.
  bool crash_capture_on() const TB_EXCLUDES(mu_);
  std::string panic_path() const TB_EXCLUDES(mu_);
  // Filled by OnProgramStart, empty before.
  const std::string& own_name() const { return names_.own; }
  const std::string& parent_name() const { return names_.parent; }

 private:
  struct Consumer;

  // Fills the process names, once.
  void initProcessName();
  // Offers item to the queue; the slow path when it is full (see LogPrint and FullQueueLimits).
  void queueItem(LogItem item) TB_EXCLUDES(mu_);
  // The running consumer made no room within the bound: counts it stuck and, below the cap, stops and
  // forgets it so that the next full queue starts a fresh one instead of waiting for it again.
  void giveUpOnRunningWithLock() TB_REQUIRES(mu_);
  // Starts a consumer thread, firing the running one's stop signal without waiting for it. Returns
  // false when no thread could be started (the running one is stopped all the same); the next
  // consumer that starts first writes an error line that says how many starts failed and why.
  bool enableWithLock(bool on) TB_REQUIRES(mu_);
  // Opens the panic file and points standard error at it.
  void redirectStderr(bool on) TB_REQUIRES(mu_);
  // The body of a consumer thread.
  void handleLogChan(Consumer& consumer, LogWriter& writer);

  // Constant after construction.
  detail::Filter& filter_;
  const LoggerOptions options_;
  // Written once by OnProgramStart, before any other thread logs.
  ProcessNames names_;

  LogQueue queue_{kQueueCapacity};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> accepted_{0};  // entries that entered the queue

  // The log lock: serialises Init, the slow path of LogPrint and every consumer start.
  mutable Mutex mu_;
  std::string module_ TB_GUARDED_BY(mu_);           // set by Init
  std::string logs_dir_ TB_GUARDED_BY(mu_);         // set by Init
  bool consumer_flag_ TB_GUARDED_BY(mu_) = false;   // on once a consumer was started
  Consumer* running_ TB_GUARDED_BY(mu_) = nullptr;  // the consumer whose stop signal has not fired
  int stuck_consumers_ TB_GUARDED_BY(mu_) = 0;      // consumers given up on (FullQueueLimits)
  std::vector<std::unique_ptr<Consumer>> consumers_ TB_GUARDED_BY(mu_);  // started and not yet joined
  std::atomic<uint64_t> consumer_starts_{0};                             // written under mu_
  // Consumer starts that the system refused since the last one that succeeded, and the last refusal.
  int64_t failed_starts_ TB_GUARDED_BY(mu_) = 0;
  std::string last_start_failure_ TB_GUARDED_BY(mu_);
  std::optional<LogFile> panic_ TB_GUARDED_BY(mu_);  // kept open until the process ends
};

// The program's logger: made on first use, obeys detail::g_filter, never destroyed.
Logger& processLogger();

}  // namespace tb::log
