// Deadlines as the platform's waits use them: those of base/deadline.h, and the timeout of one
// poll-style wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/deadline.h"

namespace tb::platform {

using tb::AtomicDeadline;
using tb::Deadline;
using tb::DeadlinePassed;

// Milliseconds of one wait that must not outlast the deadline: the time left, rounded up so that the
// wait never ends before the deadline (0 once it has passed), and at most `cap_ms` when cap_ms >= 0.
// -1 ("wait without limit", as poll() takes it) for no deadline and no cap.
inline int WaitTimeoutMs(const Deadline& deadline, int cap_ms = -1) {
  constexpr int64_t kLongest = 1'000'000'000;  // about 11 days; a wait simply starts again after it
  int64_t ms = -1;
  if (deadline) {
    ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    ms = std::clamp<int64_t>(ms, 0, kLongest);
  }
  if (cap_ms >= 0) ms = ms < 0 ? cap_ms : std::min<int64_t>(ms, cap_ms);
  return static_cast<int>(ms);
}

}  // namespace tb::platform
