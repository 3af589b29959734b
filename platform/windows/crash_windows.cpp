// Crash reports on Windows: an unhandled structured exception (access violation, stack overflow, ...)
// or an uncaught C++ exception writes a report to the process's standard-error handle, which is the
// panic file once crash capture is on.
//
// The report is written with WriteFile on a stack buffer, without the C runtime or the heap: the
// exception may have struck inside either, holding its lock.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define TB_HAVE_CXXABI 1
#endif

#include "base/hex.h"
#include "platform/crash.h"

namespace tb::platform {
namespace {

std::atomic<CrashTaskIdFunc> g_task_id{nullptr};
// Set by whichever path writes a report first, so that a second fault while reporting, or abort()
// after the terminate report, does not write a second one.
std::atomic<bool> g_reporting{false};

// Exit code of abort() on Windows; the terminate path ends the process with it.
constexpr UINT kAbortExitCode = 3;

void WriteAll(std::string_view text) noexcept {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0)
      return;
    text.remove_prefix(written);
  }
}

void WriteNumber(uint64_t value, unsigned base) noexcept {
  char buf[24];
  size_t pos = sizeof buf;
  do {
    buf[--pos] = kHexDigits[value % base];
    value /= base;
  } while (value != 0);
  WriteAll(std::string_view(buf + pos, sizeof buf - pos));
}

const char* ExceptionName(DWORD code) noexcept {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_STACK_OVERFLOW:
      return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_PRIV_INSTRUCTION:
      return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_IN_PAGE_ERROR:
      return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
      return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_BREAKPOINT:
      return "EXCEPTION_BREAKPOINT";
    default:
      return "exception";
  }
}

// "<module>+0x<offset>" of a code address: the module that holds it, by file name, and the distance
// from that module's base, which stays meaningful whatever address the module was loaded at.
void WriteModuleOffset(const void* address) noexcept {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module) ||
      module == nullptr) {
    WriteAll("?");
    return;
  }
  wchar_t wide[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, wide, MAX_PATH);
  DWORD start = n;
  while (start > 0 && wide[start - 1] != L'\\' && wide[start - 1] != L'/') --start;
  char name[3 * MAX_PATH];
  const int len = n > start ? WideCharToMultiByte(CP_UTF8, 0, wide + start, static_cast<int>(n - start), name,
                                                  sizeof name, nullptr, nullptr)
                            : 0;
  WriteAll(len > 0 ? std::string_view(name, static_cast<size_t>(len)) : std::string_view("?"));
  WriteAll("+0x");
  WriteNumber(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(module), 16);
}

// The task and thread line, then the frames of the calling thread, innermost first.
void WriteWhoAndStack() noexcept {
  WriteAll("task ");
  CrashTaskIdFunc task_id = g_task_id.load();
  WriteNumber(task_id != nullptr ? task_id() : 0, 10);
  WriteAll(", thread ");
  WriteNumber(GetCurrentThreadId(), 10);
  WriteAll("\nstack trace:\n");
  void* frames[62];  // CaptureStackBackTrace takes fewer than 63 frames on older systems
  const USHORT depth = CaptureStackBackTrace(0, 62, frames, nullptr);
  for (USHORT i = 0; i < depth && frames[i] != nullptr; ++i) {  // a null return address ends the chain
    WriteAll("  0x");
    WriteNumber(reinterpret_cast<uintptr_t>(frames[i]), 16);
    WriteAll(" ");
    WriteModuleOffset(frames[i]);
    WriteAll("\n");
  }
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  if (!g_reporting.exchange(true)) {
    const EXCEPTION_RECORD* record = info != nullptr ? info->ExceptionRecord : nullptr;
    const DWORD code = record != nullptr ? record->ExceptionCode : 0;
    WriteAll("fatal error: exception 0x");
    WriteNumber(code, 16);
    WriteAll(" (");
    WriteAll(ExceptionName(code));
    WriteAll("), address 0x");
    WriteNumber(record != nullptr ? reinterpret_cast<uintptr_t>(record->ExceptionAddress) : 0, 16);
    if (record != nullptr) {
      WriteAll(" ");
      WriteModuleOffset(record->ExceptionAddress);
    }
    if (code == EXCEPTION_ACCESS_VIOLATION && record != nullptr && record->NumberParameters >= 2) {
      WriteAll(", fault address 0x");
      WriteNumber(record->ExceptionInformation[1], 16);
    }
    WriteAll("\n");
    WriteWhoAndStack();
  }
  // The process ends with the exception code as its status, as it would without a filter, but
  // without the system's error reporting (a dialog on Windows, a debugger under Wine) first.
  TerminateProcess(GetCurrentProcess(), info != nullptr && info->ExceptionRecord != nullptr
                                            ? info->ExceptionRecord->ExceptionCode
                                            : static_cast<UINT>(EXCEPTION_NONCONTINUABLE_EXCEPTION));
  return EXCEPTION_CONTINUE_SEARCH;  // not reached
}

void OnAbortSignal(int /*sig*/) {
  if (!g_reporting.exchange(true)) {
    WriteAll("fatal error: signal SIGABRT (aborted)\n");
    WriteWhoAndStack();
  }
  // Ends the process as abort() would, without the runtime's message box of a GUI program.
  TerminateProcess(GetCurrentProcess(), kAbortExitCode);
}

// Not in a fault context: allocation and demangling are allowed here.
[[noreturn]] void OnTerminate() {
  if (!g_reporting.exchange(true)) {
    WriteAll("fatal error: ");
    std::exception_ptr current = std::current_exception();
    if (current == nullptr) {
      WriteAll("terminate called without an active exception\n");
    } else {
      WriteAll("uncaught exception ");
#ifdef TB_HAVE_CXXABI
      const std::type_info* type = abi::__cxa_current_exception_type();
      int status = -1;
      char* readable =
          type != nullptr ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
      WriteAll(readable != nullptr ? readable : (type != nullptr ? type->name() : "of unknown type"));
      std::free(readable);  // NOLINT(cppcoreguidelines-no-malloc): __cxa_demangle allocates with malloc
#endif
      try {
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
  TerminateProcess(GetCurrentProcess(), kAbortExitCode);
  std::_Exit(static_cast<int>(kAbortExitCode));  // not reached
}

void InstallOnce() {
  // Room for the filter to run on a thread whose stack has overflowed: the system keeps this much
  // stack in reserve for the exception handlers of the installing (main) thread.
  ULONG reserve = 64 * 1024;
  (void)SetThreadStackGuarantee(&reserve);
  // No "program has stopped working" dialog and no message box: the report is the panic file.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(OnUnhandledException);
  (void)std::signal(SIGABRT, OnAbortSignal);
  std::set_terminate(OnTerminate);
}

}  // namespace

void InstallCrashReporter(CrashTaskIdFunc task_id) {
  g_task_id.store(task_id);
  static std::once_flag installed;
  std::call_once(installed, InstallOnce);
}

}  // namespace tb::platform
