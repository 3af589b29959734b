// The carrier's writing side of a session: whose turn it is, the frame's deadline, and the poison
// that a failed carrier write leaves. Not part of the module's interface: include
// framework/mux/mux.h instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/deadline.h"
#include "base/mutex.h"
#include "base/status.h"
#include "framework/mux/frame.h"
#include "framework/mux/life.h"

namespace tb::mux::internal {

inline constexpr std::string_view kTimeoutText = "timeout";
inline Status TimedOut() { return Status::Timeout(std::string(kTimeoutText)); }

// Puts whole frames on the carrier from the calling thread, one sender at a time.
//
// Order: senders take the carrier in priority order (PriorityBefore: fewest data frames first, for
// control frames count as none), then first come. Deadline: with a deadline, both the wait for the
// carrier and the carrier write are bounded by it ("timeout"), the write through the carrier's write
// deadline, set for that write only. Poison: a carrier write that fails or runs out of time, whatever
// it reports, may have left part of a frame (or, in TLS, a record) behind, so it is kept as the
// writer's failure and nothing is written after it: every sender waiting or coming later gets it.
//
// Threads: Send from any thread; the session's close wakes the waiting senders through WakeAll.
// Locks: mu_ nests with nothing, and is not held across the carrier write.
class CarrierWriter {
 public:
  // `carrier` and `life` belong to the session, which outlives its writer. `version` goes into
  // every header.
  CarrierWriter(ByteStream& carrier, uint8_t version, const SessionLife& life);
  CarrierWriter(const CarrierWriter&) = delete;  // one per carrier: it is the carrier's order
  CarrierWriter& operator=(const CarrierWriter&) = delete;

  // Puts one frame on the carrier in one carrier Write and waits for the outcome. Returns n =
  // payload bytes written. Fails with "io: read/write on closed pipe" once the session is closed
  // (also when it closes during the wait or the write), with the writer's poison, with "timeout"
  // when `deadline` passes before the frame's turn (nothing written, the carrier stays usable) or
  // cuts its carrier write (which poisons the carrier), or with the carrier's write failure.
  IoResult Send(uint8_t command, uint32_t stream_id, std::span<const uint8_t> payload, uint32_t priority,
                Deadline deadline) TB_EXCLUDES(mu_);

  // Wakes every waiting sender, which then sees the session closed. Called after the life closed.
  void WakeAll() TB_EXCLUDES(mu_);

  // Senders waiting for their turn (test hook).
  size_t QueuedForTesting() TB_EXCLUDES(mu_);

 private:
  // A sender waiting for its turn; lives on its thread's stack while it is in line_.
  struct Ticket {
    uint32_t priority = 0;
    uint64_t sequence = 0;  // order of arrival among equal priorities
  };

  // One sender's hold on the carrier for one frame's write. Taken under mu_ when no waiting sender
  // goes first; the sender then lets mu_ go for the carrier write. Letting the turn go takes mu_
  // again, keeps the write's failure as the poison (the first only), and wakes the line.
  class TB_SCOPED_CAPABILITY Turn {
   public:
    explicit Turn(CarrierWriter& writer) TB_REQUIRES(writer.mu_) TB_ACQUIRE(writer.carrier_turn_);
    ~Turn() TB_RELEASE() TB_EXCLUDES(writer_.mu_);
    Turn(const Turn&) = delete;  // one turn, one frame
    Turn& operator=(const Turn&) = delete;

    // The write failed: nothing may follow it on the carrier.
    void Poison(Status failure) { failure_ = std::move(failure); }

   private:
    CarrierWriter& writer_;
    Status failure_;  // the carrier write's failure, kept as the poison when the turn ends
  };

  // Waits in line until the ticket's turn. Success when it may write now; otherwise why it may not:
  // the session closed, the poison, or "timeout" (the ticket has then left the line).
  Status WaitForTurnLocked(MutexLock& lock, const Ticket& ticket, const Deadline& deadline) TB_REQUIRES(mu_);
  // True when `t` may take the carrier now: it is free and no waiting sender goes before `t`.
  bool MayWriteLocked(const Ticket& t) const TB_REQUIRES(mu_);
  void LeaveLineLocked(const Ticket& t) TB_REQUIRES(mu_);

  ByteStream& carrier_;
  const uint8_t version_;
  const SessionLife& life_;

  Mutex mu_;           // the line, the turn and the poison
  CondVar turn_cv_;    // the carrier was let go, a sender left the line, the session closed
  Role carrier_turn_;  // held by the one sender writing to the carrier, outside mu_ (Turn)
  bool carrier_held_ TB_GUARDED_BY(mu_) = false;        // a Turn exists
  std::vector<const Ticket*> line_ TB_GUARDED_BY(mu_);  // senders waiting for the carrier
  uint64_t next_sequence_ TB_GUARDED_BY(mu_) = 0;
  Status poison_ TB_GUARDED_BY(mu_);  // the first carrier write failure; success while none
  // The one reusable frame buffer (header and the largest payload), so that every frame leaves in a
  // single carrier write. Left uninitialised: a hand-off's frames touch only its first page.
  const std::unique_ptr<uint8_t[]> send_buffer_ TB_GUARDED_BY(carrier_turn_) =
      std::make_unique_for_overwrite<uint8_t[]>(kSendBufferSize);
};

}  // namespace tb::mux::internal
