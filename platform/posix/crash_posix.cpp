// Crash reports on POSIX: fatal signals caught on an alternate stack, the report written with write(2)
// and the stack walked by the unwinder (the report's text is crash.cpp's).
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <string_view>

#include "platform/crash_report.h"

namespace tb::platform::crash_report {
namespace {

constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* SignalName(int sig) noexcept {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV (segmentation fault)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGFPE:
      return "SIGFPE (arithmetic exception)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    case SIGABRT:
      return "SIGABRT (aborted)";
    default:
      return "unknown";
  }
}

// The return addresses of the calling thread's frames, walked by the unwinder this program links
// (libgcc's). glibc's backtrace() would first load libgcc_s with dlopen, which allocates and costs the
// start of every run about half a millisecond.
struct StackWalk {
  void** frames;
  int capacity;
  int depth;
};

_Unwind_Reason_Code OnFrame(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<StackWalk*>(arg);
  if (walk->depth >= walk->capacity) return _URC_END_OF_STACK;
  // The unwinder gives addresses as integers; backtrace_symbols_fd takes them as pointers.
  walk->frames[walk->depth++] =
      reinterpret_cast<void*>(_Unwind_GetIP(context));  // NOLINT(performance-no-int-to-ptr)
  return _URC_NO_REASON;
}

int CaptureStack(void** frames, int capacity) noexcept {
  StackWalk walk{frames, capacity, 0};
  _Unwind_Backtrace(OnFrame, &walk);
  return walk.depth;
}

// Puts back the default action and raises the signal again, so the process ends as it would have.
[[noreturn]] void DieOf(int sig) noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t unblock;
  ::sigemptyset(&unblock);
  ::sigaddset(&unblock, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  (void)::raise(sig);
  // A fault signal raised this way is delivered before raise returns; should it not be (ignored by a
  // debugger, say), end the process anyway.
  ::_exit(128 + sig);
}

void OnFatalSignal(int sig, siginfo_t* info, void* /*context*/) {
  if (BeginReport()) {
    WriteAll("fatal error: signal ");
    WriteAll(SignalName(sig));
    if (sig != SIGABRT && info != nullptr) {
      WriteAll(", fault address 0x");
      WriteNumber(reinterpret_cast<uintptr_t>(info->si_addr), 16);
    }
    WriteAll("\n");
    WriteWhoAndStack();
  }
  DieOf(sig);
}

[[noreturn]] void OnTerminate() {
  ReportTerminate();
  DieOf(SIGABRT);
}

}  // namespace

// --- the platform's side of crash_report.h: write(2) and the unwinder ---

void WriteAll(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

uint64_t ThreadId() noexcept { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

void WriteStack() noexcept {
  void* frames[64];
  const int depth = CaptureStack(frames, static_cast<int>(std::size(frames)));
  // Writes straight to the descriptor without allocating, unlike backtrace_symbols.
  ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
}

void InstallHandlers() {
  // The unwinder sets up what it caches on its first walk, which may allocate: do that now, not in a
  // handler.
  void* warm_up[1];
  (void)CaptureStack(warm_up, 1);

  // The handlers run here so that a stack overflow still has room to report. Owned by the process
  // for its whole life; never freed.
  static constexpr size_t kAltStackSize = size_t{64} * 1024;
  stack_t alt{};
  alt.ss_sp =
      new char[kAltStackSize];  // NOLINT(cppcoreguidelines-owning-memory): lives as long as the process
  alt.ss_size = kAltStackSize;
  ::sigaltstack(&alt, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);

  std::set_terminate(OnTerminate);
}

}  // namespace tb::platform::crash_report
