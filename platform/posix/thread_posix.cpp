#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/posix/posix_error.h"
#include "platform/testing/thread_faults.h"
#include "platform/thread.h"

namespace tb::platform {

struct Thread::Native {
  pthread_t id;
};

namespace {

// What a new thread is handed: its body, and its name for the stack measurement.
struct Start {
  std::function<void()> body;
  std::string name;
};

// The stack measurement (tests only, platform/testing/thread_stacks.h). The pattern is written from
// the stack's low end up to kUntouched below the caller's frame, which leaves room for the frames of
// the painting itself.
constexpr uint8_t kPaint = 0xA5;
constexpr size_t kUntouched = size_t{2} * 1024;

struct StackSpan {
  uint8_t* low = nullptr;
  uint8_t* high = nullptr;
};

StackSpan OwnStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
  void* addr = nullptr;
  size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &addr, &size);
  (void)pthread_attr_destroy(&attr);
  if (got != 0) return {};
  auto* low = static_cast<uint8_t*>(addr);
  return {low, low + size};
}

__attribute__((noinline)) void Paint(uint8_t* low, const uint8_t* end) {
  for (volatile uint8_t* p = low; p < end; ++p) *p = kPaint;
}

// The bytes below `frame` (the thread's first frame) that the body reached.
size_t UsedBelow(const StackSpan& stack, const uint8_t* painted_end, uintptr_t frame) {
  const uint8_t* p = stack.low;
  while (p < painted_end && *p == kPaint) ++p;
  return static_cast<size_t>(frame - reinterpret_cast<uintptr_t>(p));
}

void* RunBody(void* arg) {
  const std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!internal::MeasuringStacks()) {
    internal::RunBody(start->name, start->body);
    return nullptr;
  }
  const StackSpan stack = OwnStack();
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const auto low = reinterpret_cast<uintptr_t>(stack.low);
  const bool paint = stack.low != nullptr && frame > low + kUntouched;
  uint8_t* painted_end = paint ? stack.low + (frame - low - kUntouched) : nullptr;
  if (paint) Paint(stack.low, painted_end);
  internal::RunBody(start->name, start->body);
  if (paint) internal::RecordStackUse(start->name, UsedBelow(stack, painted_end, frame));
  return nullptr;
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
  if (pthread_equal(native_->id, pthread_self()) != 0) {
    Detach();
    return;
  }
  (void)pthread_join(native_->id, nullptr);
  native_.reset();
}

void Thread::Detach() {
  if (!native_) return;
  (void)pthread_detach(native_->id);
  native_.reset();
}

Result<Thread> StartThread(const ThreadOptions& options, std::function<void()> body) {
  const std::string context = "start thread " + options.name;
  auto native = std::make_unique<Thread::Native>();
  auto owned = std::make_unique<Start>(Start{.body = std::move(body), .name = options.name});
  if (internal::ThreadStartShouldFail()) return PosixError(context, EAGAIN);

  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return PosixError(context, err);
  int err = 0;
  if (options.stack_size != 0) {
    // Below the system's minimum the attribute is refused rather than rounded up.
    const size_t minimum = PTHREAD_STACK_MIN;
    const size_t size = options.stack_size * kSanitizedStackFactor + kSanitizerRuntimeStack;
    err = pthread_attr_setstacksize(&attr, std::max(size, minimum));
  }
  if (err == 0) err = pthread_create(&native->id, &attr, &RunBody, owned.get());
  (void)pthread_attr_destroy(&attr);
  if (err != 0) return PosixError(context, err);
  (void)owned.release();  // the thread owns it now
  return Thread(std::move(native));
}

namespace testing {

std::string InjectedStartFailure() {
  const std::string kContext = "x";
  return PosixError(kContext, EAGAIN).text().substr(kContext.size() + 2);
}

}  // namespace testing
}  // namespace tb::platform
