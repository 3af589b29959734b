#include "common/log/logger.h"

#include <system_error>
#include <utility>

#include "common/global/global.h"
#include "common/log/line_format.h"
#include "platform/crash.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tb::log {

struct Logger::Consumer {
  StopSignal stop;
  std::atomic<bool> finished{false};
  std::thread thread;
};

LoggerOptions LoggerOptions::ProcessDefaults() {
  LoggerOptions options;
  options.now = [] { return std::chrono::system_clock::now(); };
  options.logs_dir = [] { return global::GetLocations().logs_dir; };
  options.is_debug = [] { return global::IsDebug(); };
  options.capture_stderr = true;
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
    if (consumer->thread.joinable()) consumer->thread.join();
  }
}

void Logger::initProcessName() {
  const int64_t own_id = platform::ProcessId();
  parent_id_ = platform::ParentProcessId();
  if (own_name_.empty()) {
    Result<std::string> name = platform::ProcessName(own_id);
    own_name_ = name.ok() ? name.value() : "unknown";
  }
  if (parent_name_.empty()) {
    // The id is the parent's even once it has ended; the name only while it still runs (its id may
    // since name another process).
    Result<std::string> name = parent_id_ > 0 ? platform::ParentProcessName() : Status::Error("no parent");
    parent_name_ = name.ok() ? name.value() : "unknown";
  }
}

void Logger::OnProgramStart() {
  if (!filter_.Wants(kDebug)) return;
  LogItem item;
  item.level = kDebug;
  item.time = options_.now();
  item.startup_line = true;
  item.thread_id = cachedThreadId();
  item.task_id = getGid();
  queueItem(std::move(item));
}

void Logger::finishStartupLine(LogItem& item) {
  initProcessName();
  std::string content(fileBaseName(__FILE__));
  content.push_back(':');
  content += std::to_string(__LINE__);
  content.push_back(' ');
  AppendPrintf(content, "Process(%d):%s, ParentProcess(%d):%s",
               MakePrintfArgs(cachedProcessId(), own_name_, parent_id_, parent_name_));
  item.content.clear();
  appendLogLine(item.content, localTimeOf(item.time), cachedProcessId(), item.thread_id, item.task_id,
                levelLetter(item.level), "Log", content);
  item.startup_line = false;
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
  if (filter_.on.load(std::memory_order_relaxed) && consumer_flag_) {
    // A full queue with a consumer means the consumer is stuck or slow: start a fresh one, then wait
    // for room, holding the lock so that other producers queue up behind this one.
    if (enableWithLock(true)) {
      queue_.Push(std::move(item));
      accepted_.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  // Otherwise no consumer was ever started (or the log was switched off): drop the entry silently.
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
    if (!consumer->finished.load(std::memory_order_acquire)) return false;
    consumer->thread.join();
    return true;
  });
  if (!on) return true;

  auto consumer = std::make_unique<Consumer>();
  Consumer& started = *consumer;
  try {
    consumer->thread =
        std::thread([this, &started, writer = LogWriter(logs_dir_, module_, options_.now)]() mutable {
          handleLogChan(started, writer);
        });
  } catch (const std::system_error&) {
    return false;  // no thread to be had: the caller drops its entry rather than wait for nobody
  }
  running_ = consumer.get();
  consumers_.push_back(std::move(consumer));
  ++consumer_starts_;
  return true;
}

void Logger::handleLogChan(Consumer& consumer, LogWriter& writer) {
  while (std::optional<LogItem> item = queue_.PopUnlessStopped(consumer.stop)) {
    if (options_.before_write) options_.before_write();
    if (item->startup_line) finishStartupLine(*item);
    writer.Write(*item);
    written_.fetch_add(1, std::memory_order_acq_rel);
  }
  writer.Close();
  consumer.finished.store(true, std::memory_order_release);
}

void Logger::redirectStderr(bool on) {
  if (!on || panic_) return;  // nothing turns crash capture off
  std::optional<LogFile> panic = newLoggerFile(logs_dir_, module_ + "_panic", options_.now());
  if (!panic) return;
  if (options_.capture_stderr) {
    // On POSIX the program's own standard-error streams write to descriptor 2, so they follow it.
    if (!panic->file.BecomeStandardError().ok()) {
      panic->file.Close();  // the empty file stays on disk
      return;
    }
    platform::InstallCrashReporter(&getGid);
  }
  panic_ = std::move(panic);
}

void Logger::EndRun() {
  MutexLock lock(mu_);
  if (!panic_) return;
  // Standard error must leave the file first: on Windows a file with open handles cannot be deleted,
  // and elsewhere a late write would land in a file that no longer has a name.
  if (options_.capture_stderr && !panic_->file.ReleaseStandardError().ok()) return;
  panic_->file.Close();
  Result<uint64_t> size = platform::FileSize(panic_->path);
  if (size.ok() && size.value() == 0) (void)platform::RemoveFile(panic_->path);
  panic_.reset();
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

uint64_t Logger::consumer_starts() const {
  MutexLock lock(mu_);
  return consumer_starts_;
}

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
