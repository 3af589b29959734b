// Test hook: measures how much of its stack each thread started by StartThread used, so that tests
// can hold the stack sizes chosen for the program's threads to what the threads really need.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tb::platform::testing {

// While it lives, every thread that StartThread starts (on any thread) fills the free part of its
// stack with a pattern before its body runs and, when the body returns, records how far down the
// pattern was overwritten: the body's peak stack use, counted from the thread's first frame. The
// system's own data at the top of a thread's stack (its thread-local storage and descriptor, about
// 4 KiB in a release build, some 800 KiB under ThreadSanitizer) is not counted. The 2 KiB below the
// first frame are left unpainted, so a body is never measured below that. POSIX only; on Windows
// nothing is recorded. Threads must end before it is destroyed to be counted. One at a time.
class MeasureThreadStacks {
 public:
  MeasureThreadStacks();
  ~MeasureThreadStacks();
  MeasureThreadStacks(const MeasureThreadStacks&) = delete;  // one switch, turned off once
  MeasureThreadStacks& operator=(const MeasureThreadStacks&) = delete;

  // The most any thread of this name used, in bytes; none when no such thread ended while measured.
  std::optional<size_t> PeakOf(const std::string& name) const;
};

}  // namespace tb::platform::testing
