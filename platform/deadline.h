// Deadlines as the platform's waits use them: an optional point on the steady clock, a form that one
// thread may change while another waits on it, and the timeout of one poll-style wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tb::platform {

// No value means "no deadline".
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A deadline that any thread may set or read at any time, without a lock: a waiting call reads it
// again each time it wakes, so that a deadline moved while it waits takes effect.
class AtomicDeadline {
 public:
  AtomicDeadline() = default;
  explicit AtomicDeadline(const Deadline& deadline) { Set(deadline); }
  AtomicDeadline(const AtomicDeadline&) = delete;  // shared by reference between the waiter and setters
  AtomicDeadline& operator=(const AtomicDeadline&) = delete;

  void Set(const Deadline& deadline) {
    int64_t ns = kNone;
    if (deadline) {
      ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
      if (ns == kNone) ns = kNone + 1;  // one nanosecond later rather than "none"
    }
    ns_.store(ns);
  }

  Deadline Get() const {
    const int64_t ns = ns_.load();
    if (ns == kNone) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
  }

 private:
  static constexpr int64_t kNone = INT64_MIN;
  std::atomic<int64_t> ns_{kNone};  // steady-clock nanoseconds since its epoch, or kNone
};

// True once the deadline has passed; never for no deadline.
inline bool DeadlinePassed(const Deadline& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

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
