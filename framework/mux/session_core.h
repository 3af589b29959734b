// Internal state of a multiplexed session, shared by the session handle, its receive loop and its
// streams. Not part of the module's interface: include framework/mux/mux.h instead.
//
// Locks, in the only order in which they nest:
//   table_mu_  ->  mu_                 (the reader hands a new stream to the backlog)
//   table_mu_  ->  MuxStream::mu_      (the reader appends data; failures wake readers)
//   role_mu_   ->  mu_, MuxStream::mu_ (the read role is offered to a waiting acceptor or reader)
//   send_mu_, budget_mu_, id_mu_ and deadline_mu_ nest with nothing.
// mu_ is never held while taking table_mu_ or a stream's lock, role_mu_ and table_mu_ never nest, and
// no lock is held across a carrier Read or Write: the carrier's writing side is owned through
// carrier_held_ and its reading side through role_held_, so that waiting for either is a timed wait.
//
// The read role. One thread at a time reads the carrier and parses frames, handing each to its
// stream: the holder of the read role. A thread that waits for data of its own (a stream's reader,
// an acceptor) takes the role when it is free and reads for itself, so that the bytes it waits for
// reach it without a wake-up from another thread; it gives the role up as soon as its own wait is
// over, or when its deadline passes. A thread that finds the role taken waits in the usual way and
// is offered the role when its holder lets go. The session's own thread (the receive loop) reads
// when nobody else has for kIdleRoleGrace: data for streams nobody is reading, opens nobody is
// accepting yet, and the peer's keep-alives still arrive, so a peer that writes while this side only
// writes never stalls both. It also takes over whatever a reader cannot wait for within its own
// deadline: a used-up receive budget or a full backlog.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/byte_stream.h"
#include "base/deadline.h"
#include "base/mutex.h"
#include "base/status.h"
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

// How long a control frame of a stream (CmdOpen, CmdFinish) may wait for the carrier and be written.
// A peer that takes no bytes for this long is not served any more, and nothing in this program waits
// on it longer than its own 10 s limits.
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

// The receive buffer: one carrier read takes as much as is there, up to this, and every complete
// header and payload in it is parsed without another read (the buffered part of a payload is copied
// into its chunk). The part of a payload beyond what is buffered is read straight into its chunk.
// Carrier reads cost far more than copies here, so the buffer holds two of the program's full frames.
inline constexpr size_t kReceiveBufferSize = 65536;

// The least payload that a carrier able to gather writes takes from where it lies, with the header
// beside it, rather than copied behind the header into the send buffer: below it the copy costs less
// than the gather.
inline constexpr size_t kGatherWriteMin = 4096;

// How long the read role may lie unused before the receive loop takes it. The threads that wait for
// data take it themselves at once, so this only delays frames that nobody waits for yet (they are
// read by whoever waits for them next), and it lets a thread that reads again soon after its last
// read (a request and its reply) find the role free and read without a wake-up from the loop.
inline constexpr std::chrono::milliseconds kIdleRoleGrace{10};

// A thread waiting for the read role: a stream's reader or an acceptor. It waits on `cv` under `mu`
// for its own reasons (data, close, a failure) and for an offer of the role.
struct RoleWaiter {
  RoleWaiter(Mutex* m, CondVar* c) : mu(m), cv(c) {}
  Mutex* const mu;
  CondVar* const cv;
  // Set when a holder letting go chose this waiter (and took it off the waiting list).
  std::atomic<bool> offered{false};
};

// What a thread other than the loop reads for: its own wait, bounded by its deadline.
struct RoleReader {
  void* who = nullptr;                       // the stream, or the session for an acceptor
  const AtomicDeadline* deadline = nullptr;  // read afresh at every carrier read
  bool (*done)(void* who) = nullptr;         // true once the wait is over (data, close, a failure)
  // A stream's reader may take a whole data frame of its own stream straight into its buffer,
  // without a chunk: `direct` is that buffer (empty for none) and `delivered` the payload put there.
  uint32_t stream_id = 0;
  std::span<uint8_t> direct{};
  size_t delivered = 0;
};

// The longest rest of a payload that is read through the receive buffer rather than straight into
// its destination: one buffered read then also takes the next frames, where a read of the rest alone
// would cost a carrier read for a few bytes.
inline constexpr size_t kShortPayloadRest = kReceiveBufferSize / 8;

// The least time a carrier read gets right after keep-alive ticks ran, even when the next tick is
// already due: enough to take what the peer has sent, so that ticks never starve reading.
inline constexpr std::chrono::milliseconds kReadAfterTicks{1};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  using Clock = std::chrono::steady_clock;

  // first_id_counter: 1 for a client (ids 3, 5, ...), 0 for the accepting side (ids 2, 4, ...).
  SessionCore(std::shared_ptr<ByteStream> carrier, const MuxConfig& config, uint32_t first_id_counter);
  SessionCore(const SessionCore&) = delete;  // one per session, shared by pointer
  SessionCore& operator=(const SessionCore&) = delete;

  // The session's one thread, run by MuxSession: reads and parses frames while nobody else holds the
  // read role, and runs the keep-alive and the liveness check on their schedule. Ends when the session
  // closes, on a carrier read failure or on a protocol failure.
  void ReceiveLoop();

  // The read role, for a stream's reader or an acceptor (see the top of this file). TakeReadRole
  // either gives the caller the role (true) or enters `waiter` in the waiting list (false), where it
  // stays until it is offered the role (waiter->offered) or calls LeaveRoleWait. `who` names the
  // holder for KickReader. Call neither with the waiter's own lock held.
  bool TakeReadRole(RoleWaiter* waiter, const void* who) TB_EXCLUDES(role_mu_);
  void LeaveRoleWait(RoleWaiter* waiter) TB_EXCLUDES(role_mu_);
  // The holder reads and dispatches frames until reader.done(), a frame delivered into
  // reader.direct, its deadline, a failure or a close, then lets the role go (to a waiting thread, or
  // to the receive loop when it cannot go on).
  void ReadAsHolder(RoleReader& reader) TB_EXCLUDES(role_mu_, deadline_mu_);
  // Ends the carrier read of `who` if it holds the read role, so that it sees its stream closed.
  void KickReader(const void* who) TB_EXCLUDES(deadline_mu_);
  // Sets `target` (the read deadline of `who`) so that a carrier read that `who` already waits in as
  // the holder of the read role is bound by it too.
  void SetReaderDeadline(const void* who, AtomicDeadline& target, const Deadline& deadline)
      TB_EXCLUDES(deadline_mu_);

  Result<std::shared_ptr<MuxStream>> Open();
  // As MuxSession::AcceptIncomingStream.
  Result<std::shared_ptr<MuxStream>> Accept(std::optional<std::chrono::steady_clock::time_point> deadline);
  Status Close();
  bool closed() const { return closed_.load(); }

  // Drops the session's references to its streams (table and backlog), so that the streams, which
  // point back at the session, can be freed. REQUIRES: the session is closed and its loop joined.
  void ReleaseStreams();

  // The send path: puts one whole frame on the carrier from the calling thread, in one carrier Write.
  // The carrier is taken at once when it is free and nobody waits for it; otherwise the caller waits
  // among the other waiting senders, which take it in priority order (fewest data frames first) as
  // each holder lets go. With a deadline, both that wait and the carrier write are bounded by it
  // ("timeout"), the write through the carrier's write deadline. A frame timed out with part of its
  // bytes on the carrier leaves the carrier unusable for frames: that is recorded as a carrier write
  // failure. Returns n = payload bytes written; fails with "io: read/write on closed pipe" once the
  // session is closed, or with the recorded carrier write failure.
  IoResult SendFrame(uint8_t command, uint32_t stream_id, std::span<const uint8_t> payload, uint32_t priority,
                     std::optional<Clock::time_point> deadline = std::nullopt) TB_EXCLUDES(send_mu_);

  // Gives n bytes back to the receive budget and wakes the receive loop when it is positive.
  void ReturnBudget(size_t n);

  // Removes the stream from the table if that id still maps to it.
  void RemoveStream(uint32_t id, const MuxStream* stream) TB_EXCLUDES(table_mu_);

  // Failure records: once the flag reads true the recorded Status is immutable and may be read.
  bool read_failed() const { return read_failed_.load(std::memory_order_acquire); }
  bool protocol_failed() const { return protocol_failed_.load(std::memory_order_acquire); }
  const Status& read_failure() const { return read_failure_; }

  ChunkPool& chunk_pool() { return chunk_pool_; }

  // Test hooks.
  void SetIdCounterForTesting(uint32_t counter) TB_EXCLUDES(id_mu_);
  size_t QueuedFramesForTesting() TB_EXCLUDES(send_mu_);  // senders waiting for the carrier
  int32_t BudgetForTesting() const { return budget_.load(); }

 private:
  // A sender waiting for the carrier; lives on its thread's stack while it is in waiters_.
  struct SendWaiter {
    uint32_t priority = 0;
    uint64_t sequence = 0;  // order of arrival among equal priorities
    bool granted = false;   // the carrier was handed to it (carrier_held_ stays set for it)
    CondVar cv;             // granted, the session closed, or a carrier write failure
  };
  // Heap order for waiters_: the waiter that must go first ends on top.
  static bool GoesAfter(const SendWaiter* a, const SendWaiter* b);

  static bool AcceptIsAnswered(void* self);
  Result<std::shared_ptr<MuxStream>> TakeAcceptedLocked(bool timed_out) TB_REQUIRES(mu_);
  // Enters a stream the peer opened and hands it to the backlog; may_wait (the loop only): waits for
  // room in a full backlog.
  void HandleOpen(uint32_t id, bool may_wait);
  bool BacklogHasRoom() TB_EXCLUDES(mu_);
  std::shared_ptr<MuxStream> FindLocked(uint32_t id) TB_REQUIRES(table_mu_);
  void RecordReadFailure(const Status& status);
  void RecordProtocolFailure();
  void WakeAllReaders() TB_EXCLUDES(table_mu_);
  void SignalBudget() TB_EXCLUDES(budget_mu_);

  // Send path helpers.
  Status WaitForCarrier(MutexLock& lock, uint32_t priority, std::optional<Clock::time_point> deadline)
      TB_REQUIRES(send_mu_);
  void RemoveWaiterLocked(SendWaiter* waiter) TB_REQUIRES(send_mu_);
  void ReleaseCarrierLocked() TB_REQUIRES(send_mu_);
  void RecordWriteFailureLocked(const Status& status) TB_REQUIRES(send_mu_);

  // Reading. Whoever holds the read role calls these; `reader` is null for the receive loop.
  enum class Step {
    kFrame,     // one frame was read and handed on
    kTimeout,   // the reader's deadline passed or its wait ended; a frame begun stays pending
    kNeedLoop,  // the reader would have to wait for the budget or the backlog: the loop's job
    kEnded,     // a read or protocol failure was recorded, or the session closed
  };
  Step ReceiveFrame(RoleReader* reader);
  // The CmdData frame in pending_header_ for reader's own stream, straight into reader->direct.
  Step ReceiveDirect(RoleReader& reader);
  Step Failed(const Status& status, const RoleReader* reader);
  Status Fill(size_t need, const RoleReader* reader);
  // Fills out[filled, end) with the rest of a payload: a short rest through the receive buffer, in a
  // read that also takes what follows it (the next frames of a busy stream), a long one straight into
  // `out` (ReadInto). `filled` counts what arrived, also on a failure.
  Status ReadPayload(std::span<uint8_t> out, size_t& filled, const RoleReader* reader);
  Status ReadInto(std::span<uint8_t> out, size_t& filled, const RoleReader* reader);
  IoResult ReadCarrier(std::span<uint8_t> buf, const RoleReader* reader);
  bool ReadingEnded() const { return closed_.load() || read_failed() || protocol_failed(); }
  // Loop side of the read role: waits (running ticks) until the loop holds the role; false once
  // reading has ended.
  bool AwaitRoleForLoop() TB_EXCLUDES(role_mu_);
  void ReleaseRole() TB_EXCLUDES(role_mu_);
  void HandRoleToLoop() TB_EXCLUDES(role_mu_);
  void OfferRoleLocked() TB_REQUIRES(role_mu_);
  void WakeLoop() TB_EXCLUDES(role_mu_);
  bool WaitForBudget() TB_EXCLUDES(budget_mu_);
  bool WaitForBacklogRoom() TB_EXCLUDES(mu_);
  // Runs every keep-alive and liveness tick that is due; false once the session is closed.
  bool RunDueTicks();
  Clock::time_point ClockNow() const;
  // The real steady-clock time at which the loop must look at the clock again to meet `tick`.
  Clock::time_point RealWakeUp(Clock::time_point tick) const;
  // The real steady-clock time that lies as far ahead as `tick` does on the session's clock.
  Clock::time_point RealTime(Clock::time_point tick) const;
  Clock::time_point NextTick() const { return next_ping_ < next_check_ ? next_ping_ : next_check_; }

  // Constant after construction.
  const std::shared_ptr<ByteStream> carrier_;
  const MuxConfig config_;
  const uint8_t version_;
  const bool keep_alive_;
  const bool gathers_writes_;  // the carrier's WriteGather is one system call

  Mutex id_mu_;
  uint32_t id_counter_ TB_GUARDED_BY(id_mu_);  // the last id handed out
  bool ids_exhausted_ TB_GUARDED_BY(id_mu_) = false;

  Mutex table_mu_ TB_ACQUIRED_BEFORE(mu_);
  std::unordered_map<uint32_t, std::shared_ptr<MuxStream>> streams_ TB_GUARDED_BY(table_mu_);

  Mutex mu_;              // the backlog, and closing ordered against the failure records
  CondVar accept_ready_;  // backlog non-empty, closed, or a read/protocol failure
  CondVar backlog_room_;  // backlog below kAcceptBacklog, or closed
  std::deque<std::shared_ptr<MuxStream>> backlog_ TB_GUARDED_BY(mu_);
  bool failed_before_close_ TB_GUARDED_BY(mu_) = false;  // a read or protocol failure preceded closing
  Status read_failure_;  // first carrier read failure; written once under mu_, before read_failed_
  std::atomic<bool> read_failed_{false};
  std::atomic<bool> protocol_failed_{false};
  std::atomic<bool> closed_{false};  // set once, under mu_

  // The carrier's writing side. The sender for whom carrier_held_ is set owns send_buffer_ and alone
  // writes to the carrier, outside the lock; the others wait in waiters_.
  Mutex send_mu_;
  bool carrier_held_ TB_GUARDED_BY(send_mu_) = false;
  std::vector<SendWaiter*> waiters_ TB_GUARDED_BY(send_mu_);  // a heap under GoesAfter
  uint64_t next_sequence_ TB_GUARDED_BY(send_mu_) = 0;
  bool write_failed_ TB_GUARDED_BY(send_mu_) = false;
  Status write_failure_ TB_GUARDED_BY(send_mu_);  // the first carrier write failure
  // The one reusable frame buffer (header and the largest payload), so that every frame leaves in a
  // single carrier write. Owned by the holder of the carrier rather than by a lock.
  std::vector<uint8_t> send_buffer_ = std::vector<uint8_t>(kSendBufferSize);

  // The receive budget: bytes that may still be held for unread data before the loop pauses. The
  // loop subtracts each queued chunk's ChunkCharge; reads give back the bytes they copy, and the rest
  // of the charge comes back when the chunk is used up or dropped by a close. Tested only before a
  // header, it may dip below zero by up to one chunk's charge.
  std::atomic<int32_t> budget_;
  Mutex budget_mu_;    // pairs with budget_cv_
  CondVar budget_cv_;  // budget positive, or closed

  ChunkPool chunk_pool_;  // receive buffers, filled by the receive loop and given back by readers

  // The read role.
  Mutex role_mu_ TB_ACQUIRED_BEFORE(mu_);
  CondVar loop_cv_;  // the role was handed to the loop or let go while it waited; closed; a failure
  bool role_held_ TB_GUARDED_BY(role_mu_) = false;
  bool role_for_loop_ TB_GUARDED_BY(role_mu_) = false;       // handed to the loop, which has not taken it yet
  bool loop_parked_ TB_GUARDED_BY(role_mu_) = false;         // the loop waits for the role to be let go
  Clock::time_point role_released_ TB_GUARDED_BY(role_mu_);  // when the role was last let go
  std::deque<RoleWaiter*> role_waiters_ TB_GUARDED_BY(role_mu_);  // first come, first offered
  std::atomic<size_t> role_waiter_count_{0};  // role_waiters_.size(), for the holder's quick look
  // The current holder other than the loop (a stream or an acceptor), or null.
  std::atomic<const void*> role_holder_{nullptr};

  // The carrier's read deadline: set by the holder before each read, and by KickReader and
  // SetReaderDeadline for a read already waiting.
  Mutex deadline_mu_;
  std::optional<Clock::time_point> carrier_read_deadline_ TB_GUARDED_BY(deadline_mu_);  // as last set

  // Reading state, owned by the holder of the read role (handed on through role_mu_).
  std::vector<uint8_t> receive_buffer_ = std::vector<uint8_t>(kReceiveBufferSize);
  size_t receive_begin_ = 0;  // first unparsed byte
  size_t receive_end_ = 0;    // end of the bytes read
  // A frame whose header was read and whose body was not yet (a holder's deadline passed within it).
  bool frame_pending_ = false;
  FrameHeader pending_header_{};
  ChunkBuffer pending_chunk_;  // a CmdData payload being filled
  size_t pending_filled_ = 0;

  // The receive loop's own state.
  std::atomic<bool> frame_seen_{false};  // a header was read since the last liveness check
  Clock::time_point next_ping_{};
  Clock::time_point next_check_{};
};

}  // namespace tb::mux::internal
