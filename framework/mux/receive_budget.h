// The receive budget of a session. Not part of the module's interface: include framework/mux/mux.h
// instead.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tb::mux::internal {

// What a received chunk costs the receive budget beyond its payload: the queue entry and the
// allocator's own header and rounding, which a 1-byte payload cannot pay for. Without it, a peer
// sending 1-byte frames would hold about sixty bytes of memory for every byte the budget counts.
inline constexpr size_t kChunkBookkeeping = 64;

// Bytes that may still be held for unread data, over all streams, before the receive loop stops
// taking frames. The one rule of what is charged and given back: a queued chunk costs its payload
// and kChunkBookkeeping; the bytes of a chunk come back as they are read or dropped, its bookkeeping
// when it leaves its queue (used up by reads, or dropped by a close). Tested only before a header,
// it may dip below zero by up to one chunk's charge.
//
// Threads: the receive loop charges; readers and closers give back, from any thread, without a lock.
// Waking the loop is its owner's: Refund says when there is someone to wake.
class ReceiveBudget {
 public:
  // The budget is a signed 32-bit counter; a larger configured buffer is clamped rather than wrapped
  // into a negative number that would stop the session from ever reading.
  explicit ReceiveBudget(int64_t max_receive_buffer)
      : available_(static_cast<int32_t>(
            std::min<int64_t>(max_receive_buffer, std::numeric_limits<int32_t>::max()))) {}
  ReceiveBudget(const ReceiveBudget&) = delete;  // one per session
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  // A chunk of `payload` bytes was queued for a stream.
  void Charge(size_t payload) { available_.fetch_sub(static_cast<int32_t>(payload + kChunkBookkeeping)); }

  // `bytes` of queued payload were read or dropped, and `chunks_ended` chunks left their queue. True
  // when this made the budget positive again: the receive loop waits only while it is 0 or less, so
  // only that refund has someone to wake.
  [[nodiscard]] bool Refund(size_t bytes, size_t chunks_ended) {
    const auto delta = static_cast<int32_t>(bytes + chunks_ended * kChunkBookkeeping);
    if (delta == 0) return false;
    const int32_t before = available_.fetch_add(delta);
    return before <= 0 && before + delta > 0;
  }

  // True while the loop may take another frame.
  bool HasRoom() const { return available_.load() > 0; }
  int32_t available() const { return available_.load(); }

 private:
  std::atomic<int32_t> available_;
};

}  // namespace tb::mux::internal
