// Internal state of a multiplexed session, shared by the session handle, its threads and its
// streams. Not part of the module's interface: include framework/mux/mux.h instead.
//
// Locks, in the only order in which they nest:
//   table_mu_  ->  mu_                 (the receive loop hands a new stream to the backlog)
//   table_mu_  ->  MuxStream::mu_      (the receive loop appends data; failures wake readers)
//   budget_mu_ and id_mu_ nest with nothing.
// mu_ is never held while taking table_mu_ or a stream's lock, and no lock is held across a
// carrier Read or Write.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/byte_stream.h"
#include "common/base/status.h"
#include "framework/mux/chunk_pool.h"
#include "framework/mux/config.h"
#include "framework/mux/frame.h"
#include "framework/mux/mux.h"

namespace tb::mux::internal {

inline constexpr std::string_view kClosedPipeText = "io: read/write on closed pipe";
inline constexpr std::string_view kInvalidProtocolText = "invalid protocol";
inline constexpr std::string_view kTimeoutText = "timeout";
inline constexpr std::string_view kIdOverflowText = "stream id overflows, should start a new connection";

// What a received chunk costs the receive budget beyond its buffer's capacity: the queue entry and
// the allocator's own header and rounding, which a 1-byte payload cannot pay for. Without it, a peer
// sending 1-byte frames would hold about sixty bytes of memory for every byte the budget counts.
inline constexpr size_t kChunkBookkeeping = 64;

// The budget charge of a chunk held in `buffer`: everything it keeps alive, not just its payload (a
// pooled buffer may be up to twice the payload). Taken when the chunk is queued and given back in
// full when it is used up or dropped.
inline size_t ChunkCharge(const ChunkBuffer& buffer) { return buffer.capacity + kChunkBookkeeping; }

// The largest charge of one frame: a full payload, in the power-of-two buffer the pool gives it.
inline constexpr size_t kMaxChunkCharge = std::bit_ceil(kMaxPayload) + kChunkBookkeeping;

// How long a control frame of a stream (CmdOpen, CmdFinish) may wait to be written. They carry no
// payload, so one that times out may stay queued and still go out; the caller stops waiting. A peer
// that takes no bytes for this long is not served any more, and nothing in this program waits on it
// longer than its own 10 s limits.
inline constexpr std::chrono::seconds kControlWriteTimeout{10};

// The deadline of a control frame: kControlWriteTimeout from now, or the stream's write deadline if
// that comes first.
inline std::chrono::steady_clock::time_point ControlDeadline(
    std::optional<std::chrono::steady_clock::time_point> stream_deadline) {
  const auto limit = std::chrono::steady_clock::now() + kControlWriteTimeout;
  return stream_deadline && *stream_deadline < limit ? *stream_deadline : limit;
}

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

  // The three loops, each run on its own thread by MuxSession until the session closes (the
  // receive loop ends earlier on a carrier read failure or protocol failure, the writer on a
  // carrier write failure).
  void ReceiveLoop();
  void WriterLoop();
  void KeepAliveLoop();

  Result<std::shared_ptr<MuxStream>> Open();
  // As MuxSession::AcceptIncomingStream.
  Result<std::shared_ptr<MuxStream>> Accept(std::optional<std::chrono::steady_clock::time_point> deadline);
  Status Close();
  bool closed() const { return closed_.load(); }

  // Drops the session's references to its streams (table and backlog), so that the streams, which
  // point back at the session, can be freed. REQUIRES: the session is closed and its loops joined.
  void ReleaseStreams();

  // The send path: puts one frame on the carrier, itself when the carrier is free and nothing is
  // queued, else through the writer's queue, and waits for the first of its outcome (n =
  // payload bytes written), the session closing, a carrier write failure or the deadline ("timeout").
  // A frame with a deadline always goes through the writer, so that a blocked carrier write never
  // holds its caller past the deadline. When the deadline passes, a frame with a payload that is still
  // queued is taken out of the queue (its bytes belong to the caller, who is leaving); one already
  // taken by the writer was copied and goes out whole. A frame without payload stays queued.
  IoResult SendFrame(uint8_t command, uint32_t stream_id, std::span<const uint8_t> payload, uint32_t priority,
                     std::optional<Clock::time_point> deadline = std::nullopt);

  // Gives n bytes back to the receive budget and wakes the receive loop when it is positive.
  void ReturnBudget(size_t n);

  // Removes the stream from the table if that id still maps to it.
  void RemoveStream(uint32_t id, const MuxStream* stream);

  // Failure records: once the flag reads true the recorded Status is immutable and may be read.
  bool read_failed() const { return read_failed_.load(std::memory_order_acquire); }
  bool protocol_failed() const { return protocol_failed_.load(std::memory_order_acquire); }
  const Status& read_failure() const { return read_failure_; }

  bool keep_alive_disabled() const { return config_.keep_alive_disabled; }

  ChunkPool& chunk_pool() { return chunk_pool_; }

  // Test hooks.
  void SetIdCounterForTesting(uint32_t counter);
  size_t QueuedFramesForTesting();
  int32_t BudgetForTesting() const { return budget_.load(); }

 private:
  struct SendRequest {
    FrameHeader header;
    std::span<const uint8_t> payload;  // caller's bytes; cleared once the writer has copied them
    uint32_t priority = 0;
    uint64_t sequence = 0;            // order of arrival among equal priorities
    bool done = false;                // guarded by mu_
    IoResult outcome;                 // guarded by mu_; valid once done
    std::condition_variable done_cv;  // waits on mu_: done, or the session closed or failed writing
  };
  // Heap order for send_queue_: the request that must go first ends on top.
  static bool GoesAfter(const std::shared_ptr<SendRequest>& a, const std::shared_ptr<SendRequest>& b);

  void HandleOpen(uint32_t id);
  std::shared_ptr<MuxStream> FindLocked(uint32_t id);  // REQUIRES: table_mu_ held
  void RecordReadFailure(const Status& status);
  void RecordProtocolFailure();
  void WakeAllReaders();
  void SignalBudget();
  void NotifySendWaitersLocked();  // REQUIRES: mu_ held
  // REQUIRES: the caller set writing_. Writes the header and payload into send_buffer_.
  size_t FillSendBuffer(const FrameHeader& header, std::span<const uint8_t> payload);
  // REQUIRES: the caller set writing_ and `lock` (on mu_) is released. Puts the filled buffer on the
  // carrier, then relocks, clears writing_, records a write failure and returns the outcome.
  IoResult PutFrame(std::unique_lock<std::mutex>& lock, size_t frame_size);

  // Constant after construction.
  const std::shared_ptr<ByteStream> carrier_;
  const MuxConfig config_;
  const uint8_t version_;

  std::mutex id_mu_;     // guards the id counter and the exhausted flag
  uint32_t id_counter_;  // the last id handed out
  bool ids_exhausted_ = false;

  std::mutex table_mu_;  // guards streams_
  std::unordered_map<uint32_t, std::shared_ptr<MuxStream>> streams_;

  std::mutex mu_;  // guards the backlog, the send queue, closing and the failure records
  std::condition_variable accept_ready_;     // backlog non-empty, closed, or a read/protocol failure
  std::condition_variable backlog_room_;     // backlog below kAcceptBacklog, or closed
  std::condition_variable writer_wake_;      // a queued frame and a free carrier, closed, or write failure
  std::condition_variable keep_alive_wake_;  // closed (the timer otherwise sleeps to its next tick)
  std::deque<std::shared_ptr<MuxStream>> backlog_;
  std::vector<std::shared_ptr<SendRequest>> send_queue_;  // a heap under GoesAfter
  std::shared_ptr<SendRequest> in_flight_;                // taken by the writer, being written
  // A frame is being put on the carrier, by the writer thread or by a caller that found the queue
  // empty. Whoever sets it owns send_buffer_ until it clears it.
  bool writing_ = false;
  // The one reusable frame buffer (header and the largest payload), so that every frame leaves in a
  // single carrier write.
  std::vector<uint8_t> send_buffer_ = std::vector<uint8_t>(kSendBufferSize);
  uint64_t next_sequence_ = 0;
  Status read_failure_;   // first carrier read failure; written once, before read_failed_
  Status write_failure_;  // first carrier write failure; written once, before write_failed_
  std::atomic<bool> read_failed_{false};
  std::atomic<bool> write_failed_{false};
  std::atomic<bool> protocol_failed_{false};
  std::atomic<bool> closed_{false};   // set once, under mu_
  bool failed_before_close_ = false;  // guarded by mu_: a read or protocol failure preceded closing

  // The receive budget: bytes that may still be held for unread data before the loop pauses. The
  // loop subtracts each queued chunk's ChunkCharge; reads give back the bytes they copy, and the rest
  // of the charge comes back when the chunk is used up or dropped by a close. Tested only before a
  // header, it may dip below zero by up to one chunk's charge.
  std::atomic<int32_t> budget_;
  std::mutex budget_mu_;               // pairs with budget_cv_
  std::condition_variable budget_cv_;  // budget positive, keep-alive tick, or closed

  ChunkPool chunk_pool_;  // receive buffers, filled by the receive loop and given back by readers

  // Set by the receive loop for every header read, tested-and-cleared by the liveness check.
  std::atomic<bool> frame_seen_{false};
};

}  // namespace tb::mux::internal
