#include "framework/mux/carrier_writer.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tb::mux::internal {
CarrierWriter::CarrierWriter(ByteStream& carrier, uint8_t version, const SessionLife& life)
    : carrier_(carrier), version_(version), life_(life) {}

CarrierWriter::Turn::Turn(CarrierWriter& writer) : writer_(writer) { writer_.carrier_held_ = true; }

CarrierWriter::Turn::~Turn() {
  MutexLock lock(writer_.mu_);
  if (!failure_.ok() && writer_.poison_.ok()) writer_.poison_ = std::move(failure_);
  writer_.carrier_held_ = false;
  writer_.turn_cv_.NotifyAll();  // the first in line may go; after a failure, all of them end
}

bool CarrierWriter::MayWriteLocked(const Ticket& t) const {
  if (carrier_held_) return false;
  return std::none_of(line_.begin(), line_.end(), [&t](const Ticket* o) {
    if (o->priority != t.priority) return PriorityBefore(o->priority, t.priority);
    return o->sequence < t.sequence;
  });
}

void CarrierWriter::LeaveLineLocked(const Ticket& t) {
  line_.erase(std::find(line_.begin(), line_.end(), &t));
  turn_cv_.NotifyAll();  // the next in line may be free to go now
}

Status CarrierWriter::WaitForTurnLocked(MutexLock& lock, const Ticket& ticket, const Deadline& deadline) {
  line_.push_back(&ticket);
  for (;;) {
    Status refused;
    if (life_.closed()) {
      refused = ClosedPipe();
    } else if (!poison_.ok()) {
      refused = poison_;
    } else if (DeadlinePassed(deadline)) {
      refused = TimedOut();  // not a byte of this frame was written: the carrier is as it was
    } else if (MayWriteLocked(ticket)) {
      LeaveLineLocked(ticket);
      return Status::Ok();
    }
    if (!refused.ok()) {
      LeaveLineLocked(ticket);
      return refused;
    }
    if (!deadline) {
      turn_cv_.Wait(lock);
    } else {
      (void)turn_cv_.WaitUntil(lock, *deadline);
    }
  }
}

IoResult CarrierWriter::Send(uint8_t command, uint32_t stream_id, std::span<const uint8_t> payload,
                             uint32_t priority, Deadline deadline) {
  const FrameHeader header{version_, command, static_cast<uint16_t>(payload.size()), stream_id};
  MutexLock lock(mu_);
  const Ticket ticket{priority, next_sequence_++};
  if (Status refused = WaitForTurnLocked(lock, ticket, deadline); !refused.ok())
    return {0, std::move(refused)};
  IoResult written;
  {
    Turn turn(*this);
    const size_t frame_size =
        EncodeFrame(header, payload, std::span<uint8_t>(send_buffer_.get(), kSendBufferSize));
    lock.Unlock();
    // One carrier write per frame, header and payload together: frames are never split or mixed.
    // The carrier's write deadline is this frame's alone: lifted again after the write.
    {
      ScopedDeadline frame_deadline(carrier_, deadline);
      written = carrier_.Write(std::span<const uint8_t>(send_buffer_.get(), frame_size));
    }
    // Whatever the carrier reports, part of this frame may be on its way: nothing may follow it.
    if (!written.status.ok()) turn.Poison(written.status);
  }
  const size_t payload_written = written.n > kHeaderSize ? written.n - kHeaderSize : 0;
  // A close during the write ends the caller's wait with "closed pipe", whatever the closed carrier
  // answered.
  if (life_.closed()) return {0, ClosedPipe()};
  if (written.status.ok()) return {payload_written, Status::Ok()};
  return {payload_written, deadline && written.status.IsTimeout() ? TimedOut() : std::move(written.status)};
}

void CarrierWriter::WakeAll() {
  MutexLock lock(mu_);
  turn_cv_.NotifyAll();
}

size_t CarrierWriter::QueuedForTesting() {
  MutexLock lock(mu_);
  return line_.size();
}

}  // namespace tb::mux::internal
