// Runs a function on a thread with a deliberately small stack: the test for code that must not
// recurse as deep as its input. Such code overflows a small stack at once, on inputs of ordinary
// test size, where the real program's stack would hold out until an input of a few ten thousand
// bytes. A test helper; calls the operating system directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace tb::testing {

// A stack that holds any bounded computation of this program many times over, but overflows within a
// few thousand levels of recursion: an eighth of the 2 MiB main-thread stack the program has on Windows.
inline constexpr size_t kSmallStack = size_t{256} * 1024;

// Runs fn on a new thread whose stack holds stack_bytes (rounded up by the system to its minimum),
// and waits for it at most `deadline`. True when fn returned in time; false when the thread could not
// be started or did not finish in time (it is then left running, detached). A stack overflow inside
// fn ends the whole process, as it would the program.
inline bool RunOnSmallStack(size_t stack_bytes, std::function<void()> fn,
                            std::chrono::milliseconds deadline) {
  struct Shared {
    std::function<void()> fn;
    std::mutex mu;  // guards done
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  shared->fn = std::move(fn);
  // The thread gets its own reference to the shared state and drops it when it ends.
  auto* arg = new std::shared_ptr<Shared>(shared);
  static constexpr auto kBody = [](void* p) {
    const std::unique_ptr<std::shared_ptr<Shared>> own(static_cast<std::shared_ptr<Shared>*>(p));
    Shared& s = **own;
    s.fn();
    const std::lock_guard lock(s.mu);
    s.done = true;
    s.cv.notify_all();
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
    std::unique_lock lock(shared->mu);
    done = shared->cv.wait_for(lock, deadline, [&] { return shared->done; });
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
