// The crash reports' text, the same on every platform (see crash_report.h); the platform's side writes
// it and catches the faults.
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define TB_HAVE_CXXABI 1
#endif

#include "base/hex.h"
#include "platform/crash.h"
#include "platform/crash_report.h"

namespace tb::platform {
namespace {

// Null until InstallCrashReporter stores a function, and reports show task 0 while it is. Atomic,
// since a report may read it while another thread replaces it.
std::atomic<CrashTaskIdFunc> g_task_id{nullptr};
std::atomic<bool> g_reporting{false};

}  // namespace

namespace crash_report {

// exchange returns the old value, so of several threads failing at once just one gets true;
// nothing here resets the flag.
bool BeginReport() noexcept { return !g_reporting.exchange(true); }

void WriteNumber(uint64_t value, unsigned base) noexcept {
  char buf[24];
  size_t pos = sizeof buf;
  // Fills buf from its end, lowest digit first: 42 in base 10 stores '2', then '4' before it.
  // Testing after the first digit lets 0 print as one digit; the largest value takes 20 decimal
  // digits, so buf holds it.
  do {
    buf[--pos] = kHexDigits[value % base];
    value /= base;
  } while (value != 0);
  WriteAll(std::string_view(buf + pos, sizeof buf - pos));
}

void WriteWhoAndStack() noexcept {
  WriteAll("task ");
  CrashTaskIdFunc task_id = g_task_id.load();
  WriteNumber(task_id != nullptr ? task_id() : 0, 10);
  WriteAll(", thread ");
  WriteNumber(ThreadId(), 10);
  WriteAll("\nstack trace:\n");
  WriteStack();
}

void ReportTerminate() {
  if (!BeginReport()) return;
  WriteAll("fatal error: ");
  std::exception_ptr current = std::current_exception();
  if (current == nullptr) {
    WriteAll("terminate called without an active exception\n");
  } else {
    WriteAll("uncaught exception ");
#ifdef TB_HAVE_CXXABI
    const std::type_info* type = abi::__cxa_current_exception_type();
    int status = -1;
    // Null when the name cannot be demangled: the raw name is written instead, and free accepts
    // the null.
    char* readable = type != nullptr ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
    WriteAll(readable != nullptr ? readable : (type != nullptr ? type->name() : "of unknown type"));
    std::free(readable);  // NOLINT(cppcoreguidelines-no-malloc): __cxa_demangle allocates with malloc
#endif
    try {
      // An exception_ptr gives no access to its object, so what() is reached by rethrowing and
      // catching here.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
#ifndef TB_HAVE_CXXABI
      WriteAll(typeid(e).name());
#endif
      WriteAll(": ");
      WriteAll(e.what());
    } catch (...) {  // NOLINT(bugprone-empty-catch): a non-standard exception has no message
    }
    WriteAll("\n");
  }
  WriteWhoAndStack();
}

}  // namespace crash_report

void InstallCrashReporter(CrashTaskIdFunc task_id) {
  // Stored before the handlers go in, so that the first fault already finds it.
  g_task_id.store(task_id);
  static std::once_flag installed;
  std::call_once(installed, crash_report::InstallHandlers);
}

}  // namespace tb::platform
