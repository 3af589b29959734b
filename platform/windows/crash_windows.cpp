// Crash reports on Windows: an unhandled structured exception (access violation, stack overflow, ...)
// or an uncaught C++ exception writes a report to the process's standard-error handle, which is the
// panic file once crash capture is on.
//
// The report is written with WriteFile on a stack buffer, without the C runtime or the heap: the
// exception may have struck inside either, holding its lock.
#include <windows.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "platform/crash_report.h"

namespace tb::platform::crash_report {
namespace {

// Exit code of abort() on Windows; the terminate path ends the process with it.
constexpr UINT kAbortExitCode = 3;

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

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  if (BeginReport()) {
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
  if (BeginReport()) {
    WriteAll("fatal error: signal SIGABRT (aborted)\n");
    WriteWhoAndStack();
  }
  // Ends the process as abort() would, without the runtime's message box of a GUI program.
  TerminateProcess(GetCurrentProcess(), kAbortExitCode);
}

[[noreturn]] void OnTerminate() {
  ReportTerminate();
  TerminateProcess(GetCurrentProcess(), kAbortExitCode);
  std::_Exit(static_cast<int>(kAbortExitCode));  // not reached
}

}  // namespace

// --- the platform's side of crash_report.h: WriteFile and CaptureStackBackTrace ---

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

uint64_t ThreadId() noexcept { return GetCurrentThreadId(); }

void WriteStack() noexcept {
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

void InstallHandlers() {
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

}  // namespace tb::platform::crash_report
