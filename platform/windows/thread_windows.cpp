#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/testing/thread_faults.h"
#include "platform/thread.h"
#include "platform/windows/win_util.h"

namespace tb::platform {

struct Thread::Native {
  OwnedHandle handle;
  DWORD id = 0;
};

namespace {

// What a new thread is handed: its body, and its name for the report of an exception.
struct Start {
  std::function<void()> body;
  std::string name;
};

DWORD WINAPI RunBody(void* arg) {
  const std::unique_ptr<Start> start(static_cast<Start*>(arg));
  internal::RunBody(start->name, start->body);
  return 0;
}

}  // namespace

Thread::Thread() = default;
Thread::Thread(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    native_ = std::move(other.native_);
  }
  return *this;
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (!native_) return;
  if (native_->id != GetCurrentThreadId()) (void)WaitForSingleObject(native_->handle.get(), INFINITE);
  native_.reset();  // closing the handle detaches a thread that is still running (its own Join)
}

void Thread::Detach() { native_.reset(); }

Result<Thread> StartThread(const ThreadOptions& options, std::function<void()> body) {
  const std::string context = "start thread " + options.name;
  auto native = std::make_unique<Thread::Native>();
  auto owned = std::make_unique<Start>(Start{.body = std::move(body), .name = options.name});
  if (internal::ThreadStartShouldFail()) return WindowsError(context, ERROR_NOT_ENOUGH_MEMORY);
  // The size is the stack's reservation (what the limit on address space counts); pages are
  // committed as the thread reaches them.
  HANDLE h =
      CreateThread(nullptr, options.stack_size * kSanitizedStackFactor + kSanitizerRuntimeStack, &RunBody,
                   owned.get(), options.stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &native->id);
  if (h == nullptr) return WindowsError(context, GetLastError());
  native->handle = OwnedHandle(h);
  (void)owned.release();  // the thread owns it now
  return Thread(std::move(native));
}

namespace testing {

std::string InjectedStartFailure() {
  const std::string kContext = "x";
  return WindowsError(kContext, ERROR_NOT_ENOUGH_MEMORY).text().substr(kContext.size() + 2);
}

}  // namespace testing
}  // namespace tb::platform
