// A session clock that moves only when a test says, so that keep-alive and liveness ticks come at
// once instead of after real seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "framework/mux/config.h"

namespace tb::mux::testing {

class ManualClock final : public MuxClock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return start_ + std::chrono::steady_clock::duration(offset_ns_.load());
  }
  // The session looks at the clock at least this often, so a move is seen within a millisecond or so.
  std::optional<std::chrono::nanoseconds> PollPeriod() const override { return std::chrono::milliseconds(1); }

  // Moves the clock forward by `d`. Any thread.
  void Advance(std::chrono::nanoseconds d) {
    offset_ns_.fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count());
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_ns_{0};
};

}  // namespace tb::mux::testing
