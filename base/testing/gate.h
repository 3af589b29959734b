// A gate for tests of code that runs work on other threads: each thread that calls Wait is held
// there until Open, and the test can wait (with a deadline) until a number of threads have arrived.
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace tb::testing {

class Gate {
 public:
  // Counts the caller as entered and holds it until Open (returns at once after Open).
  void Wait() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++entered_;
    changed_.NotifyAll();
    while (!open_) changed_.Wait(lock);
  }
  // Lets every held and every later caller through.
  void Open() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    open_ = true;
    changed_.NotifyAll();
  }
  // True once at least `n` callers have entered; false when `limit` passed first.
  bool WaitEntered(int n, std::chrono::steady_clock::duration limit = std::chrono::seconds(20))
      TB_EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(mu_);
    while (entered_ < n) {
      if (!changed_.WaitUntil(lock, deadline)) return entered_ >= n;
    }
    return true;
  }
  int entered() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return entered_;
  }

 private:
  Mutex mu_;
  CondVar changed_;  // open_ set or entered_ grew
  bool open_ TB_GUARDED_BY(mu_) = false;
  int entered_ TB_GUARDED_BY(mu_) = 0;
};

}  // namespace tb::testing
