// Configuration of a multiplexed session, its defaults and its validation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/status.h"

namespace tb::mux {

// The time source of a session's keep-alive schedule. The session runs its ticks when Now() reaches
// them. Tests give a clock they move by hand, so that a tick comes when the test says rather than
// after real seconds. Any thread may call it.
class MuxClock {
 public:
  virtual ~MuxClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // The longest real time the session may wait before looking at Now() again. The steady clock moves
  // with real time, so timed waits follow it: std::nullopt. A clock that jumps when a test moves it
  // says how soon a jump must be seen.
  virtual std::optional<std::chrono::nanoseconds> PollPeriod() const = 0;
};

// Durations are signed nanosecond counts and sizes signed 64-bit integers, so that out-of-range
// values can be represented and rejected by VerifyConfig rather than silently wrapped.
struct MuxConfig {
  // Written into every header; received headers must carry the same value. 1 or 2; this program
  // implements version 1 only (a version 2 session behaves as version 1 apart from the header byte).
  int version = 1;
  // When true no keep-alive frames are sent and no liveness check runs.
  bool keep_alive_disabled = false;
  // Period of the keep-alive (CmdNoop) frames.
  std::chrono::nanoseconds keep_alive_interval = std::chrono::seconds(10);
  // Period of the liveness check: a session that read no frame header in a whole period closes.
  std::chrono::nanoseconds keep_alive_timeout = std::chrono::seconds(30);
  // Largest CmdData payload that a stream write puts in one frame.
  int64_t max_frame_size = 32768;
  // Initial receive budget: bytes received but not yet read, over all streams. The session stops
  // reading the carrier while the budget is used up, which bounds memory for unread data.
  int64_t max_receive_buffer = 4194304;
  // Has no effect: it would bound a stream under version 2's per-stream flow control, which this
  // program does not have. It is still checked (VerifyConfig), so that a configuration is accepted
  // or refused as the protocol says.
  int64_t max_stream_buffer = 65536;
  // The keep-alive schedule's clock; nullptr is the steady clock (the program never sets it).
  std::shared_ptr<const MuxClock> clock;
};

// The configuration a session gets when none is given.
MuxConfig DefaultConfig();

// Ok, or the text of the first failing check in this order:
//   "unsupported protocol version"
//   "keep-alive interval must be positive"                        (keep-alive enabled only)
//   "keep-alive timeout must be larger than keep-alive interval"  (keep-alive enabled only)
//   "max frame size must be positive"
//   "max frame size must not be larger than 65535"
//   "max receive buffer must be positive"
//   "max stream buffer must be positive"
//   "max stream buffer must not be larger than max receive buffer"
//   "max stream buffer cannot be larger than 2147483647"
Status VerifyConfig(const MuxConfig& config);

}  // namespace tb::mux
