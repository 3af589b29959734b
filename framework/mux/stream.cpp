#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "framework/mux/mux.h"
#include "framework/mux/session_core.h"

namespace tb::mux {

using internal::kClosedPipeText;
using internal::kInvalidProtocolText;

MuxStream::MuxStream(uint32_t id, std::shared_ptr<internal::SessionCore> session, size_t max_frame_size,
                     const internal::ConstructKey& /*key*/)
    : id_(id), session_(std::move(session)), max_frame_size_(max_frame_size) {}

IoResult MuxStream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  MutexLock lock(mu_);
  // Closed before this call with nothing buffered: the stream's data has ended.
  if (chunks_.empty() && closed_) return {0, Status::Eof()};
  for (;;) {
    if (!chunks_.empty()) {
      Chunk& front = chunks_.front();
      const size_t n = std::min(buf.size(), front.size - front_offset_);
      std::memcpy(buf.data(), front.buffer.bytes.get() + front_offset_, n);
      front_offset_ += n;
      // The copied bytes go back to the budget; the rest of the chunk's charge once it is used up.
      size_t returned = n;
      internal::ChunkBuffer used_up;
      if (front_offset_ == front.size) {
        returned += internal::ChunkCharge(front.buffer) - front.size;
        used_up = std::move(front.buffer);
        chunks_.pop_front();
        front_offset_ = 0;
      }
      lock.Unlock();
      if (used_up.bytes) session_->chunk_pool().Put(std::move(used_up));
      session_->ReturnBudget(returned);
      return {n, Status::Ok()};
    }
    if (finished_by_peer_) return {0, Status::Eof()};
    // Whichever of the close and a session failure came first answers this waiting read. Closing the
    // session closes the carrier, so the read failure that follows must not mask the close.
    if (closed_ && !failed_before_close_) return {0, Status::Closed(std::string(kClosedPipeText))};
    if (session_->read_failed()) return {0, session_->read_failure()};
    if (session_->protocol_failed()) return {0, Status::Error(std::string(kInvalidProtocolText))};
    if (closed_) return {0, Status::Closed(std::string(kClosedPipeText))};
    // The loop re-tests every condition: spurious and coalesced wake-ups are fine.
    const Deadline deadline = read_deadline_.Get();
    if (!deadline) {
      readable_.Wait(lock);
    } else {
      if (DeadlinePassed(deadline)) return {0, Status::Timeout(std::string(internal::kTimeoutText))};
      readable_.WaitUntil(lock, *deadline);
    }
  }
}

IoResult MuxStream::Write(std::span<const uint8_t> data) {
  {
    MutexLock lock(mu_);
    if (closed_) return {0, Status::Closed(std::string(kClosedPipeText))};
  }
  size_t sent = 0;
  while (sent < data.size()) {
    const size_t piece = std::min(max_frame_size_, data.size() - sent);
    // A stream that has sent fewer frames goes first among waiting writers.
    IoResult r = session_->SendFrame(kCmdData, id_, data.subspan(sent, piece), data_frames_.load(),
                                     write_deadline_.Get());
    data_frames_.fetch_add(1);
    sent += r.n;
    if (!r.status.ok()) return {sent, r.status};
  }
  return {sent, Status::Ok()};
}

Status MuxStream::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return Status::Closed(std::string(kClosedPipeText));
    MarkClosedLocked();
    readable_.NotifyAll();
  }
  IoResult finish =
      session_->SendFrame(kCmdFinish, id_, {}, 0, internal::ControlDeadline(write_deadline_.Get()));
  session_->RemoveStream(id_, this);
  // Out of the table, nothing more is appended: the charges of the chunks still queued go back to
  // the budget, less what reads of the front chunk already gave back.
  size_t buffered = 0;
  std::deque<Chunk> dropped;
  {
    MutexLock lock(mu_);
    for (const Chunk& c : chunks_) buffered += internal::ChunkCharge(c.buffer);
    buffered -= front_offset_;
    dropped.swap(chunks_);
    front_offset_ = 0;
  }
  for (Chunk& c : dropped) session_->chunk_pool().Put(std::move(c.buffer));
  session_->ReturnBudget(buffered);
  return finish.status;
}

void MuxStream::SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  write_deadline_.Set(deadline);
}

void MuxStream::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    MutexLock lock(mu_);  // orders the change after a waiting read's load of the old deadline
    read_deadline_.Set(deadline);
  }
  readable_.NotifyAll();
}

void MuxStream::PushChunk(Chunk chunk) {
  {
    MutexLock lock(mu_);
    chunks_.push_back(std::move(chunk));
  }
  readable_.NotifyOne();
}

void MuxStream::MarkFinishedByPeer() {
  {
    MutexLock lock(mu_);
    finished_by_peer_ = true;
  }
  readable_.NotifyAll();
}

void MuxStream::StoreWindowUpdate(const std::array<uint8_t, 8>& bytes) {
  MutexLock lock(mu_);
  window_update_ = bytes;
}

void MuxStream::MarkClosedLocked() {
  closed_ = true;
  failed_before_close_ = session_->read_failed() || session_->protocol_failed();
}

void MuxStream::MarkClosedBySession() {
  {
    MutexLock lock(mu_);
    if (!closed_) MarkClosedLocked();
  }
  readable_.NotifyAll();
}

void MuxStream::WakeReader() {
  { MutexLock lock(mu_); }  // orders the wake-up after a reader's test of the failure flags
  readable_.NotifyAll();
}

}  // namespace tb::mux
