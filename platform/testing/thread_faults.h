// Test hook: makes thread starts fail, so that tests can run every step of the program with a thread
// that the system will not give. Only code that includes this header can turn it on; no environment
// variable or option reaches it.
#pragma once

#include <cstdint>
#include <string>

namespace tb::platform::testing {

// While it lives, the n-th StartThread made on the thread that created it, counted from its creation
// (1 is the first), and every later one on that thread fail as the system fails a start for want of
// resources (EAGAIN on POSIX, ERROR_NOT_ENOUGH_MEMORY on Windows), through the same error path.
// Starts made on other threads (a test's peer) are neither counted nor failed. Create and destroy it
// on the same thread. One at a time: creating a second while one lives is a test error (it aborts
// the test). REQUIRES: n >= 1.
// The system's reason that ends the error text of an injected failure ("start thread <name>: " + it),
// in the system's own words (they differ between Windows and Wine).
std::string InjectedStartFailure();

class FailThreadStartsFrom {
 public:
  explicit FailThreadStartsFrom(int64_t n);
  ~FailThreadStartsFrom();
  FailThreadStartsFrom(const FailThreadStartsFrom&) = delete;  // one switch, turned off once
  FailThreadStartsFrom& operator=(const FailThreadStartsFrom&) = delete;

  // Starts asked for on the creating thread since creation, failed ones included.
  int64_t starts() const;
};

}  // namespace tb::platform::testing
