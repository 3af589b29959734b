#include <cxxabi.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <typeinfo>

#include "base/hex.h"
#include "platform/crash.h"

namespace tb::platform {
namespace {

std::atomic<CrashTaskIdFunc> g_task_id{nullptr};
// Set by whichever path writes a report first, so that a terminate handler's abort() or a second
// fault while reporting does not write a second one.
std::atomic<bool> g_reporting{false};

constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// --- async-signal-safe output: write(2) only, numbers formatted by hand ---

void WriteAll(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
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

// The task and thread line, then the frames of the calling thread.
void WriteWhoAndStack() noexcept {
  WriteAll("task ");
  CrashTaskIdFunc task_id = g_task_id.load();
  WriteNumber(task_id != nullptr ? task_id() : 0, 10);
  WriteAll(", thread ");
  WriteNumber(static_cast<uint64_t>(::syscall(SYS_gettid)), 10);
  WriteAll("\nstack trace:\n");
  void* frames[64];
  const int depth = CaptureStack(frames, static_cast<int>(std::size(frames)));
  // Writes straight to the descriptor without allocating, unlike backtrace_symbols.
  ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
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
  if (!g_reporting.exchange(true)) {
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

// Not in signal context: allocation and demangling are allowed here.
[[noreturn]] void OnTerminate() {
  if (!g_reporting.exchange(true)) {
    WriteAll("fatal error: ");
    std::exception_ptr current = std::current_exception();
    if (current == nullptr) {
      WriteAll("terminate called without an active exception\n");
    } else {
      WriteAll("uncaught exception ");
      const std::type_info* type = abi::__cxa_current_exception_type();
      int status = -1;
      char* readable =
          type != nullptr ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
      WriteAll(readable != nullptr ? readable : (type != nullptr ? type->name() : "of unknown type"));
      std::free(readable);  // NOLINT(cppcoreguidelines-no-malloc): __cxa_demangle allocates with malloc
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        WriteAll(": ");
        WriteAll(e.what());
      } catch (...) {  // NOLINT(bugprone-empty-catch): a non-standard exception has no message
      }
      WriteAll("\n");
    }
    WriteWhoAndStack();
  }
  DieOf(SIGABRT);
}

void InstallOnce() {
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

}  // namespace

void InstallCrashReporter(CrashTaskIdFunc task_id) {
  g_task_id.store(task_id);
  static std::once_flag installed;
  std::call_once(installed, InstallOnce);
}

}  // namespace tb::platform
