// The diagnostics log that every module writes through.
//
//   tb::log::D("RpcClient", "OpenStream Id:%d", stream_id);
//   tb::log::W("lancher", "Send code result:%d", result);
//
// Each call turns into one finished line in the calling thread,
//
//   04-01 12:30:45.123  4242  4243     1 D [RpcClient] client.cpp:88 OpenStream Id:3
//
// (month-day time, process id, thread id, task id, level letter, [tag], file:line of the statement that
// called D/W/E, message), and hands it to a bounded queue without waiting. One consumer thread writes
// the queued lines to the day's numbered log file in the logs folder. The format of lines and files
// is written up in common/log/README.md.
//
// Order of calls: main calls tb::global::InitLocations(), then OnProgramStart(), then, once its input
// is known, Init() exactly once. Logging before Init() is fine: the entries wait in the queue (at most
// 1000; later ones are dropped) and are written once Init() starts the consumer, or never when the log
// is switched off.
//
// Threading: D, W, E and LogPrint may be called from any thread at any time, including before Init();
// they never fail and never throw, and they block only when the queue is full while a consumer runs,
// and then for a bounded time (FullQueueLimits in logger.h) after which the entry is dropped.
// Nothing needs to be flushed or destroyed at exit: entries still queued when the process ends are not
// written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <version>

#include "common/log/printf.h"

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace tb::log {

// Levels: the letter shown in a line is V, D, I, W, E for 0..4 and D for any other value.
inline constexpr int64_t kVerbose = 0;
inline constexpr int64_t kDebug = 1;
inline constexpr int64_t kInfo = 2;
inline constexpr int64_t kWarning = 3;
inline constexpr int64_t kError = 4;

// Where a log call was made: file and line of the statement that called D, W or E.
struct SourcePosition {
  const char* file = "";  // as the compiler spells it (may hold folders); never null
  uint32_t line = 0;
};

// The format of a log call, together with the position of the call. Converts implicitly from a string
// (literal or not), capturing the caller's position as a default argument: the position is that of the
// expression that converts the text, which is the call of D, W or E.
class LogFormat {
 public:
#if defined(__cpp_lib_source_location)
  // NOLINTNEXTLINE(google-explicit-constructor): the whole point is "D(tag, "text %d", x)"
  LogFormat(const char* text, std::source_location where = std::source_location::current()) noexcept
      : text_(text != nullptr ? text : ""), where_{where.file_name(), where.line()} {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  LogFormat(std::string_view text, std::source_location where = std::source_location::current()) noexcept
      : text_(text), where_{where.file_name(), where.line()} {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  LogFormat(const std::string& text, std::source_location where = std::source_location::current()) noexcept
      : text_(text), where_{where.file_name(), where.line()} {}
#else
  // Compilers whose library lacks std::source_location offer the same through builtins.
  // NOLINTNEXTLINE(google-explicit-constructor)
  LogFormat(const char* text, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept
      : text_(text != nullptr ? text : ""), where_{file, line} {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  LogFormat(std::string_view text, const char* file = __builtin_FILE(),
            unsigned line = __builtin_LINE()) noexcept
      : text_(text), where_{file, line} {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  LogFormat(const std::string& text, const char* file = __builtin_FILE(),
            unsigned line = __builtin_LINE()) noexcept
      : text_(text), where_{file, line} {}
#endif
  // An explicit position, for callers that forward one.
  LogFormat(std::string_view text, SourcePosition where) noexcept : text_(text), where_(where) {}

  std::string_view text() const { return text_; }
  const SourcePosition& where() const { return where_; }

 private:
  std::string_view text_;  // viewed, not copied: a LogFormat lives only for the call it is made for
  SourcePosition where_;
};

// Called once from main, right after tb::global::InitLocations() and before any other thread starts:
// makes the queue, looks up the names of this process and its parent, and queues the start-up line
// "Process(%d):%s, ParentProcess(%d):%s" through D with tag "Log".
void OnProgramStart();

// Sets the log up for the run: stores the module name (used in file names) and the minimum level,
// switches the log on only when the debug marker folder exists, turns crash capture on (standard error
// goes to the module's panic file, and fatal signals and uncaught exceptions write a report there), and,
// when the log is on, starts the consumer thread. A module name holding '/', '\', ':' or a NUL makes no
// files: the consumer then writes to standard output and crash capture stays off.
// REQUIRES: called once, from the main thread, after OnProgramStart(). Never fails.
void Init(const std::string& module, int64_t min_level);

// Waits, at most `limit`, until the entries queued so far have been written; returns at once when the
// log is off. The program calls it right before it ends the process, so that the last lines of a run
// that ends early (a failed connection) are not lost with the queue.
void WaitUntilWritten(std::chrono::milliseconds limit);

// Queues one entry whose content is used unchanged (no caller position is added).
void LogPrint(int64_t level, std::string_view tag, std::string_view content);

namespace detail {

// The switch and the minimum level, read without a lock by every log call: an unwanted entry costs
// these two loads and nothing else. Written only by Init. Plain atomics without destructors, so a
// thread may read them while the process exits.
struct Filter {
  std::atomic<bool> on{true};
  std::atomic<int64_t> min_level{0};

  bool Wants(int64_t level) const noexcept {
    return on.load(std::memory_order_relaxed) && level >= min_level.load(std::memory_order_relaxed);
  }
};

// The process-wide filter.
inline constinit Filter g_filter;

// The formatted call behind D, W and E: adds the caller's position to the formatted message and
// queues it through LogPrint.
void logForGo(int64_t level, std::string_view tag, const LogFormat& format, PrintfArgs args);

template <typename... Args>
inline void Log(int64_t level, std::string_view tag, const LogFormat& format, const Args&... args) {
  if (!g_filter.Wants(level)) return;
  logForGo(level, tag, format, MakePrintfArgs(args...));
}

}  // namespace detail

// The level wrappers (levels 1, 3 and 4). The format is printf-style, applied by fmt's printf to
// arguments that keep their types: %d takes any integer type, %s a std::string, std::string_view or
// const char*; a verb that does not fit its argument prints the format with a marker such as
// "%!(BADFORMAT invalid type specifier: string=abc)" (see printf.h).
template <typename... Args>
void D(std::string_view tag, LogFormat format, const Args&... args) {
  detail::Log(kDebug, tag, format, args...);
}

template <typename... Args>
void W(std::string_view tag, LogFormat format, const Args&... args) {
  detail::Log(kWarning, tag, format, args...);
}

template <typename... Args>
void E(std::string_view tag, LogFormat format, const Args&... args) {
  detail::Log(kError, tag, format, args...);
}

}  // namespace tb::log
