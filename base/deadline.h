// Deadlines: an optional point on the steady clock, and a form of it that one thread may change while
// another waits on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tb {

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

}  // namespace tb
