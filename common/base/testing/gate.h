// A gate for tests of code that runs work on other threads: each thread that calls Wait is held
// there until Open, and the test can wait (with a deadline) until a number of threads have arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tb::testing {

class Gate {
 public:
  // Counts the caller as entered and holds it until Open (returns at once after Open).
  void Wait() {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Lets every held and every later caller through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // True once at least `n` callers have entered; false when `limit` passed first.
  bool WaitEntered(int n, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;                    // guards open_ and entered_
  std::condition_variable changed_;  // open_ set or entered_ grew
  bool open_ = false;
  int entered_ = 0;
};

}  // namespace tb::testing
