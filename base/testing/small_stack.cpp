#include "base/testing/small_stack.h"

#include <memory>
#include <utility>

#include "base/mutex.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace tb::testing {

bool RunOnSmallStack(size_t stack_bytes, std::function<void()> fn, std::chrono::milliseconds deadline) {
  struct Shared {
    std::function<void()> fn;
    Mutex mu;
    CondVar cv;  // signalled when done is set
    bool done TB_GUARDED_BY(mu) = false;
  };
  auto shared = std::make_shared<Shared>();
  shared->fn = std::move(fn);
  // The thread gets its own reference to the shared state and drops it when it ends.
  auto* arg = new std::shared_ptr<Shared>(shared);
  static constexpr auto kBody = [](void* p) {
    const std::unique_ptr<std::shared_ptr<Shared>> own(static_cast<std::shared_ptr<Shared>*>(p));
    Shared& s = **own;
    s.fn();
    MutexLock lock(s.mu);
    s.done = true;
    s.cv.NotifyAll();
  };
#ifdef _WIN32
  HANDLE thread = CreateThread(
      nullptr, stack_bytes,
      [](void* p) -> DWORD {
        kBody(p);
        return 0;
      },
      arg, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete arg;
    return false;
  }
#else
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  const int started = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        kBody(p);
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    delete arg;
    return false;
  }
#endif
  bool done = false;
  {
    const auto end = std::chrono::steady_clock::now() + deadline;
    MutexLock lock(shared->mu);
    while (!shared->done && shared->cv.WaitUntil(lock, end)) {
    }
    done = shared->done;
  }
#ifdef _WIN32
  if (done) WaitForSingleObject(thread, INFINITE);  // it has finished its work; only the exit is left
  CloseHandle(thread);
#else
  if (done) {
    pthread_join(thread, nullptr);  // it has finished its work; only the exit is left
  } else {
    pthread_detach(thread);
  }
#endif
  return done;
}

}  // namespace tb::testing
