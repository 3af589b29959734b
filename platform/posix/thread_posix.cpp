#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include "platform/posix/posix_error.h"
#include "platform/thread.h"

namespace tb::platform {

struct Thread::Native {
  pthread_t id;
};

namespace {

void* RunBody(void* arg) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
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
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  if (internal::ThreadStartShouldFail()) return PosixError(context, EAGAIN);

  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return PosixError(context, err);
  int err = 0;
  if (options.stack_size != 0) {
    // Below the system's minimum the attribute is refused rather than rounded up.
    const size_t minimum = PTHREAD_STACK_MIN;
    err = pthread_attr_setstacksize(&attr, std::max(options.stack_size, minimum));
  }
  if (err == 0) err = pthread_create(&native->id, &attr, &RunBody, owned.get());
  (void)pthread_attr_destroy(&attr);
  if (err != 0) return PosixError(context, err);
  (void)owned.release();  // the thread owns it now
  return Thread(std::move(native));
}

}  // namespace tb::platform
