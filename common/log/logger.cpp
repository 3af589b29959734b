#include "common/log/logger.h"

#include <optional>
#include <string>
#include <utility>

#include "common/global/global.h"
#include "common/log/line_format.h"
#include "platform/crash.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace tb::log {
namespace {

// A consumer's stack (docs/limits.md has what it was measured to use): it formats nothing (lines come
// formatted), it opens, names and writes files.
constexpr size_t kConsumerStack = size_t{128} * 1024;

}  // namespace

struct Logger::Consumer {
  // Written by the consumer's own thread only.
  enum class Phase {
    kOpening,   // its first entry is not written yet: it is still choosing and opening its output
    kWriting,   // it has written an entry: its output is open
    kFinished,  // it saw its stop signal and closed its output; its thread can be joined at once
  };
  StopSignal stop;
  std::atomic<Phase> phase{Phase::kOpening};
  platform::Thread thread;
};

LoggerOptions LoggerOptions::ProcessDefaults() {
  LoggerOptions options;
  options.now = [] { return std::chrono::system_clock::now(); };
  options.logs_dir = [] { return global::GetLocations().logs_dir; };
  options.is_debug = [] { return global::IsDebug(); };
  options.capture_stderr = true;
  options.process_names = &LookUpProcessNames;
  return options;
}

Logger::Logger(detail::Filter& filter, LoggerOptions options)
    : filter_(filter), options_(std::move(options)) {}

Logger::~Logger() {
  std::vector<std::unique_ptr<Consumer>> consumers;
  {
    MutexLock lock(mu_);
    if (running_ != nullptr) queue_.Stop(running_->stop);
    running_ = nullptr;
    consumers = std::move(consumers_);
  }
  for (const std::unique_ptr<Consumer>& consumer : consumers) {
    consumer->thread.Join();
  }
}

ProcessNames LookUpProcessNames() {
  ProcessNames names;
  Result<std::string> own = platform::ProcessName(platform::ProcessId());
  names.own = own.ok() ? own.value() : "unknown";
  names.parent_id = platform::ParentProcessId();
  // The id is the parent's even once it has ended; the name only while it still runs (its id may
  // since name another process).
  Result<std::string> parent =
      names.parent_id > 0 ? platform::ParentProcessName() : Result<std::string>(Status::Error("no parent"));
  names.parent = parent.ok() ? parent.value() : "unknown";
  return names;
}

void Logger::initProcessName() {
  if (!names_.own.empty() || !names_.parent.empty()) return;
  names_ = options_.process_names ? options_.process_names() : ProcessNames{};
  if (names_.own.empty()) names_.own = "unknown";
  if (names_.parent.empty()) names_.parent = "unknown";
}

void Logger::OnProgramStart() {
  initProcessName();
  logForGo(kDebug, "Log",
           LogFormat("Process(%d):%s, ParentProcess(%d):%s", SourcePosition{__FILE__, __LINE__}),
           MakePrintfArgs(cachedProcessId(), names_.own, names_.parent_id, names_.parent));
}

void Logger::Init(const std::string& module, int64_t min_level) {
  MutexLock lock(mu_);
  module_ = module;
  logs_dir_ = options_.logs_dir ? options_.logs_dir() : std::string();
  filter_.min_level.store(min_level, std::memory_order_relaxed);
  filter_.on.store(options_.is_debug && options_.is_debug(), std::memory_order_relaxed);
  redirectStderr(true);
  if (filter_.on.load(std::memory_order_relaxed)) enableWithLock(true);
}

void Logger::LogPrint(int64_t level, std::string_view tag, std::string_view content) {
  if (!filter_.Wants(level)) return;
  const auto now = options_.now();
  queueItem(
      LogItem{.level = level, .content = formatLog(now, levelLetter(level), tag, content), .time = now});
}

void Logger::queueItem(LogItem item) {
  if (queue_.TryPush(item)) {
    accepted_.fetch_add(1, std::memory_order_acq_rel);
    return;
  }

  // Slow path: the queue is full.
  MutexLock lock(mu_);
  if (queue_.TryPush(item)) {
    accepted_.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  // No consumer was ever started, or the log was switched off: drop the entry silently.
  if (!filter_.on.load(std::memory_order_relaxed) || !consumer_flag_) return;
  // Every consumer worth starting is stuck: waiting again would only lengthen the run.
  if (stuck_consumers_ >= options_.full_queue.max_stuck_consumers) return;
  // A full queue with a consumer means the consumer is stuck or slow: start a fresh one, then wait for
  // room, holding the lock so that other producers queue up behind this one. A consumer that has not
  // written its first entry yet is still opening its file, not stuck: replacing it would only start
  // another that opens another file, and a burst of entries would start one thread and one file per
  // entry (a host's flood of logged calls once made hundreds of each). The producer waits for it
  // instead, for the same bounded time.
  const bool opening =
      running_ != nullptr && running_->phase.load(std::memory_order_acquire) == Consumer::Phase::kOpening;
  if (!opening && !enableWithLock(true)) return;  // no thread to be had: drop rather than wait for nobody
  if (queue_.PushUntil(item, std::chrono::steady_clock::now() + options_.full_queue.room_wait)) {
    accepted_.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  giveUpOnRunningWithLock();  // and the entry is dropped
}

void Logger::giveUpOnRunningWithLock() {
  ++stuck_consumers_;
  // The last one allowed stays the running consumer: should it come loose, it drains the queue and
  // logging goes on; until then entries that find the queue full are dropped at once.
  if (running_ == nullptr || stuck_consumers_ >= options_.full_queue.max_stuck_consumers) return;
  queue_.Stop(running_->stop);  // it ends after the entry it holds, if that write ever returns
  running_ = nullptr;           // the next full queue starts a fresh consumer
}

void Logger::logForGo(int64_t level, std::string_view tag, const LogFormat& format, PrintfArgs args) {
  if (!filter_.Wants(level)) return;
  // The content is rebuilt in a per-thread buffer so that a log call allocates only its line.
  thread_local std::string content;
  content.clear();
  content += fileBaseName(format.where().file);
  content.push_back(':');
  content += std::to_string(format.where().line);
  content.push_back(' ');
  AppendPrintf(content, format.text(), args);
  LogPrint(level, tag, content);
}

bool Logger::enableWithLock(bool on) {
  consumer_flag_ = on;
  if (running_ != nullptr) {
    queue_.Stop(running_->stop);  // the old consumer is not waited for
    running_ = nullptr;
  }
  // Consumers that ended since the last start are joined now (at once: they have finished).
  std::erase_if(consumers_, [](const std::unique_ptr<Consumer>& consumer) {
    if (consumer->phase.load(std::memory_order_acquire) != Consumer::Phase::kFinished) return false;
    consumer->thread.Join();
    return true;
  });
  if (!on) return true;

  auto consumer = std::make_unique<Consumer>();
  Consumer& started = *consumer;
  // After starts that failed, the consumer that does start first writes a line saying so: entries
  // that found the queue full meanwhile were dropped, and the log is where a reader looks for why.
  std::optional<LogItem> note;
  if (failed_starts_ > 0) {
    const auto now = options_.now();
    note =
        LogItem{.level = kError,
                .content = formatLog(now, levelLetter(kError), "Log",
                                     "log consumer could not be started " + std::to_string(failed_starts_) +
                                         " time(s) (" + last_start_failure_ +
                                         "); entries that found the queue full meanwhile were dropped"),
                .time = now};
  }
  Result<platform::Thread> thread = platform::StartThread(
      {.name = "log consumer", .stack_size = kConsumerStack},
      // Shared only because a thread's body must be copyable; the consumer is its one user.
      [this, &started, note = std::move(note),
       writer = std::make_shared<LogWriter>(logs_dir_, module_, options_.now)]() mutable {
        if (note) (void)writer->Write(*note);
        handleLogChan(started, *writer);
      });
  if (!thread.ok()) {
    // No thread to be had: the caller drops its entry rather than wait for nobody.
    ++failed_starts_;
    last_start_failure_ = thread.status().text();
    return false;
  }
  failed_starts_ = 0;
  consumer->thread = std::move(thread).value();
  running_ = consumer.get();
  consumers_.push_back(std::move(consumer));
  consumer_starts_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void Logger::handleLogChan(Consumer& consumer, LogWriter& writer) {
  while (std::optional<LogItem> item = queue_.PopUnlessStopped(consumer.stop)) {
    if (options_.before_write) options_.before_write();
    (void)writer.Write(*item);  // a failed write loses its entry; the log is where it would be told
    consumer.phase.store(Consumer::Phase::kWriting, std::memory_order_release);
    written_.fetch_add(1, std::memory_order_acq_rel);
  }
  (void)writer.Close();
  consumer.phase.store(Consumer::Phase::kFinished, std::memory_order_release);
}

void Logger::redirectStderr(bool on) {
  if (!on || panic_) return;  // nothing turns crash capture off
  std::optional<LogFile> panic = newLoggerFile(logs_dir_, module_ + "_panic", options_.now());
  if (!panic) return;
  if (options_.capture_stderr) {
    // On POSIX the program's own standard-error streams write to descriptor 2, so they follow it.
    if (!panic->file.BecomeStandardError().ok()) {
      (void)panic->file.Close();  // the empty file stays on disk
      return;
    }
    platform::InstallCrashReporter(&getGid);
  }
  panic_ = std::move(panic);
}

bool Logger::WaitForWritten(uint64_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (written() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Logger::WaitForQueuedWritten(std::chrono::milliseconds timeout) const {
  {
    MutexLock lock(mu_);
    if (running_ == nullptr) return queue_.size() == 0;  // nobody would write them
  }
  return WaitForWritten(accepted_.load(std::memory_order_acquire), timeout);
}

int Logger::stuck_consumers() const {
  MutexLock lock(mu_);
  return stuck_consumers_;
}

uint64_t Logger::consumer_starts() const { return consumer_starts_.load(std::memory_order_acquire); }

bool Logger::crash_capture_on() const {
  MutexLock lock(mu_);
  return panic_.has_value();
}

std::string Logger::panic_path() const {
  MutexLock lock(mu_);
  return panic_ ? panic_->path : std::string();
}

Logger& processLogger() {
  // Leaked on purpose: consumer threads keep using it while the process exits without destructors.
  static auto* const logger = new Logger(detail::g_filter, LoggerOptions::ProcessDefaults());
  return *logger;
}

}  // namespace tb::log
