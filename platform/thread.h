// Threads of the program. Every thread the program runs is started by StartThread, so that a thread
// the system will not give (an address-space, process-count or memory limit) is a failure value that
// the starting step handles like any other of its failures, never an exception or std::terminate.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"

namespace tb::platform {

// Sanitized builds (AddressSanitizer, ThreadSanitizer) make every frame several times larger
// (measured: the decoder at its nesting limit takes 2.8 times the stack), and ThreadSanitizer keeps
// about 800 KiB of its own per thread at the top of the thread's stack (its thread-local state):
// StartThread gives their threads kSanitizedStackFactor times the size asked for plus
// kSanitizerRuntimeStack, so that the margin chosen for a thread holds in every build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TB_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TB_SANITIZED_STACKS 1
#endif
#endif
#ifdef TB_SANITIZED_STACKS
inline constexpr size_t kSanitizedStackFactor = 4;
inline constexpr size_t kSanitizerRuntimeStack = size_t{2} << 20;
#else
inline constexpr size_t kSanitizedStackFactor = 1;
inline constexpr size_t kSanitizerRuntimeStack = 0;
#endif

struct ThreadOptions {
  // What the thread is for, as the error text of a failed start names it ("mux receive loop").
  std::string name;
  // The stack the thread reserves, in bytes; 0 means the system's default (on Linux the stack
  // limit of the process, often 8 MiB; on Windows the executable's reservation, 1 MiB). The system
  // rounds it up to its page size and minimum. Sanitized builds multiply it by kSanitizedStackFactor. Each
  // thread of the program has its own, chosen where it is started (docs/limits.md lists them with what they
  // were measured to need).
  size_t stack_size = 0;
};

// An owned thread: joinable from a successful StartThread until Join or Detach. Movable, not copyable
// (one thread, one owner). Destroying a joinable Thread joins it: every thread of the program uses
// state its owner keeps alive, so leaving it running past its owner would be a use after free, and
// std::thread's std::terminate is never wanted. The owner must therefore have ended the thread's work
// (closed what it waits on) before the handle goes. Not thread-safe: one owner calls its members.
class Thread {
 public:
  Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;  // joins the thread this handle held, if any
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return native_ != nullptr; }
  // Waits until the thread has ended; then not joinable. Called from the thread itself it cannot
  // wait for its own end: it detaches instead. Does nothing when not joinable.
  void Join();
  // Lets the thread run on by itself; its resources are freed when it ends. Then not joinable.
  void Detach();

  struct Native;  // the system's handle; defined by each platform's side

 private:
  friend Result<Thread> StartThread(const ThreadOptions& options, std::function<void()> body);
  explicit Thread(std::unique_ptr<Native> native);

  std::unique_ptr<Native> native_;
};

// Starts `body` on a new thread with the options' stack. The body should not throw: an exception
// that leaves it ends that thread only (never the process through std::terminate), after one line
// on standard error, "thread <name> ended by an exception: <what>" (in the launcher standard error
// is the panic file once the log has started). What the thread was doing is then left undone; the
// program's waits on its threads are bounded, so the run still ends within them. Error: "start thread <name>:
// <the system's reason>", e.g. "start thread mux receive loop: Resource temporarily unavailable"; nothing was
// started then and `body` is destroyed on the calling thread. Any thread may call it.
Result<Thread> StartThread(const ThreadOptions& options, std::function<void()> body);

namespace internal {
// True when a test has asked for this start to fail (platform/testing/thread_faults.h). Counts the
// start. Only StartThread calls it.
bool ThreadStartShouldFail();
// True while a test measures stacks (platform/testing/thread_stacks.h); then each platform's side
// records every thread's peak use when it ends.
bool MeasuringStacks();
void RecordStackUse(const std::string& name, size_t bytes);
// Runs a thread's body as StartThread promises: an exception that leaves it is written to standard
// error and ends the thread. Each platform's thread entry calls it.
void RunBody(const std::string& name, const std::function<void()>& body);
}  // namespace internal

}  // namespace tb::platform
