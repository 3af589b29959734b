// Internal state of a multiplexed session, shared by the session handle, its two threads and its
// streams. Not part of the module's interface: include framework/mux/mux.h instead.
//
// Locks, in the only order in which they nest:
//   mu_  ->  MuxStream::mu_   (the receive loop hands data to a stream; a close or failure wakes them)
//   CarrierWriter's lock nests with nothing.
// No lock is held across a carrier Read or Write. The carrier's writing side belongs to its writer
// (CarrierWriter), which lets one sender at a time write; its reading side belongs to the receive
// loop alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/byte_stream.h"
#include "base/mutex.h"
#include "base/status.h"
#include "framework/mux/carrier_writer.h"
#include "framework/mux/config.h"
#include "framework/mux/frame.h"
#include "framework/mux/frame_parser.h"
#include "framework/mux/life.h"
#include "framework/mux/mux.h"
#include "framework/mux/receive_budget.h"

namespace tb::mux::internal {

inline constexpr std::string_view kIdOverflowText = "stream id overflows, should start a new connection";

// How long a control frame of a stream (CmdOpen, CmdFinish) may wait for the carrier and be written.
// A peer that takes no bytes for this long is not served any more, and nothing in this program waits
// on it longer than its own 10 s limits.
inline constexpr std::chrono::seconds kControlWriteTimeout{10};

// One carrier read takes as much as is there, up to this; the parser then works through it without
// another read.
inline constexpr size_t kReceiveBufferSize = 65536;

// Lets only this module construct streams and session handles.
struct ConstructKey {
  explicit ConstructKey() = default;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  using Clock = std::chrono::steady_clock;

  // first_id_counter: 1 for a client (ids 3, 5, ...), 0 for the accepting side (ids 2, 4, ...).
  SessionCore(std::shared_ptr<ByteStream> carrier, const MuxConfig& config, uint32_t first_id_counter);
  SessionCore(const SessionCore&) = delete;  // one per session, shared by pointer
  SessionCore& operator=(const SessionCore&) = delete;

  // The receive loop, run on the session's reading thread: reads the carrier, parses frames and
  // hands each on. It waits only for the carrier, for budget and for room in the accept backlog, and
  // never writes. Ends when the session closes, on a carrier read failure or on a protocol failure.
  void ReceiveLoop() TB_EXCLUDES(mu_);

  // The keep-alive timer, run on the session's second thread when keep-alive is on: sends CmdNoop
  // every interval and runs the liveness check every timeout period. Ends when the session closes.
  void KeepAliveLoop() TB_EXCLUDES(mu_);

  Result<std::shared_ptr<MuxStream>> Open() TB_EXCLUDES(mu_);
  // As MuxSession::AcceptIncomingStream.
  Result<std::shared_ptr<MuxStream>> Accept(std::optional<Clock::time_point> deadline) TB_EXCLUDES(mu_);
  Status Close() TB_EXCLUDES(mu_);
  bool closed() const { return life_.closed(); }
  bool keep_alive() const { return keep_alive_; }

  // Drops the session's references to its streams (table and backlog), so that the streams, which
  // point back at the session, can be freed. REQUIRES: the session is closed and its threads joined.
  void ReleaseStreams() TB_EXCLUDES(mu_);

  // The send path (CarrierWriter::Send): one whole frame from the calling thread, in priority order,
  // bounded by `deadline`.
  IoResult SendFrame(uint8_t command, uint32_t stream_id, std::span<const uint8_t> payload, uint32_t priority,
                     std::optional<Clock::time_point> deadline = std::nullopt) {
    return writer_.Send(command, stream_id, payload, priority, deadline);
  }

  // Gives back to the receive budget what `bytes` read or dropped and `chunks_ended` chunks that left
  // their queue held (ReceiveBudget::Refund), and wakes the receive loop when that made it positive.
  void ReturnBudget(size_t bytes, size_t chunks_ended) TB_EXCLUDES(mu_);

  // Takes the stream out of the table if that id still maps to it. Nothing is appended to it after.
  void RemoveStream(uint32_t id, const MuxStream* stream) TB_EXCLUDES(mu_);

  // The session's life (SessionLife): readable from any thread without a lock.
  const SessionLife& life() const { return life_; }

  // Test hooks.
  void SetIdCounterForTesting(uint32_t counter) TB_EXCLUDES(mu_);
  size_t QueuedFramesForTesting() { return writer_.QueuedForTesting(); }  // senders waiting for the carrier
  int32_t BudgetForTesting() const { return budget_.available(); }

 private:
  // Receive loop steps.
  void Dispatch(FrameParser::Frame& frame) TB_EXCLUDES(mu_);
  void HandleOpen(uint32_t id) TB_EXCLUDES(mu_);
  bool WaitForBudget() TB_EXCLUDES(mu_);
  // Ends the reading: `why` is a carrier read failure, or "invalid protocol" when `protocol`.
  void EndReading(Status why, bool protocol) TB_EXCLUDES(mu_);
  void WakeAllReadersLocked() TB_REQUIRES(mu_);
  std::shared_ptr<MuxStream> FindLocked(uint32_t id) TB_REQUIRES(mu_);

  Clock::time_point ClockNow() const;
  // The real steady-clock time at which the timer must look at the clock again to meet `tick`.
  Clock::time_point RealWakeUp(Clock::time_point tick) const;
  // The real steady-clock time that lies as far ahead as `tick` does on the session's clock.
  Clock::time_point RealTime(Clock::time_point tick) const;

  // Constant after construction.
  const std::shared_ptr<ByteStream> carrier_;
  const MuxConfig config_;
  const uint8_t version_;
  const bool keep_alive_;
  const Clock::time_point start_;  // on the session's clock: the keep-alive schedule starts here

  // The session's state: its life, streams, backlog, ids and the waits on them.
  Mutex mu_;
  SessionLife life_;      // changed only under mu_
  CondVar accept_ready_;  // backlog non-empty, closed, or a read/protocol failure
  // The receive loop's one wait, for whichever it waits on: room in the backlog, a positive budget,
  // or the close.
  CondVar loop_may_go_;
  CondVar closed_cv_;  // closed (the keep-alive timer's wait)
  std::unordered_map<uint32_t, std::shared_ptr<MuxStream>> streams_ TB_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<MuxStream>> backlog_ TB_GUARDED_BY(mu_);
  // The last id handed out. Once the next would wrap, it stays where it is: the ids are used up.
  uint32_t id_counter_ TB_GUARDED_BY(mu_);

  // The carrier's writing side.
  CarrierWriter writer_{*carrier_, version_, life_};

  ReceiveBudget budget_;

  // A header was read since the last liveness check: set by the receive loop, tested and cleared by
  // the keep-alive timer.
  std::atomic<bool> frame_seen_{false};
};

}  // namespace tb::mux::internal
