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
  internal::RoleWaiter waiter(&mu_, &readable_);
  bool waiting_for_role = false;  // entered in the session's list of threads waiting for the read role
  MutexLock lock(mu_);
  // Closed before this call with nothing buffered: the stream's data has ended.
  if (chunks_.empty() && closed_) return {0, Status::Eof()};
  IoResult result;
  size_t returned = 0;  // budget given back
  internal::ChunkBuffer used_up;
  for (;;) {
    if (!chunks_.empty()) {
      Chunk& front = chunks_.front();
      const size_t n = std::min(buf.size(), front.size - front_offset_);
      std::memcpy(buf.data(), front.buffer.bytes.get() + front_offset_, n);
      front_offset_ += n;
      // The copied bytes go back to the budget; the rest of the chunk's charge once it is used up.
      returned = n;
      if (front_offset_ == front.size) {
        returned += internal::ChunkCharge(front.buffer) - front.size;
        used_up = std::move(front.buffer);
        chunks_.pop_front();
        front_offset_ = 0;
      }
      result = {n, Status::Ok()};
      break;
    }
    if (finished_by_peer_) {
      result = {0, Status::Eof()};
      break;
    }
    // Whichever of the close and a session failure came first answers this waiting read. Closing the
    // session closes the carrier, so the read failure that follows must not mask the close.
    if (closed_ && !failed_before_close_) {
      result = {0, Status::Closed(std::string(kClosedPipeText))};
      break;
    }
    if (session_->read_failed()) {
      result = {0, session_->read_failure()};
      break;
    }
    if (session_->protocol_failed()) {
      result = {0, Status::Error(std::string(kInvalidProtocolText))};
      break;
    }
    if (closed_) {
      result = {0, Status::Closed(std::string(kClosedPipeText))};
      break;
    }
    const Deadline deadline = read_deadline_.Get();
    if (DeadlinePassed(deadline)) {
      result = {0, Status::Timeout(std::string(internal::kTimeoutText))};
      break;
    }
    // Nothing to return: read frames on this thread when the read role is free, else wait for data
    // or an offer of the role. The loop re-tests every condition: spurious and coalesced wake-ups
    // are fine.
    if (!waiting_for_role || waiter.offered.load()) {
      lock.Unlock();
      if (session_->TakeReadRole(&waiter, this)) {
        internal::RoleReader reader{.who = this,
                                    .deadline = &read_deadline_,
                                    .done = &MuxStream::ReadIsAnswered,
                                    .stream_id = id_,
                                    .direct = buf};
        session_->ReadAsHolder(reader);
        waiting_for_role = false;
        if (reader.delivered > 0) return {reader.delivered, Status::Ok()};
      } else {
        waiting_for_role = true;
      }
      lock.Lock();
      continue;
    }
    if (!deadline) {
      readable_.Wait(lock);
    } else {
      readable_.WaitUntil(lock, *deadline);
    }
  }
  lock.Unlock();
  if (waiting_for_role) session_->LeaveRoleWait(&waiter);
  if (used_up.bytes) session_->chunk_pool().Put(std::move(used_up));
  session_->ReturnBudget(returned);
  return result;
}

bool MuxStream::ReadIsAnswered(void* self) {
  auto* stream = static_cast<MuxStream*>(self);
  MutexLock lock(stream->mu_);
  return !stream->chunks_.empty() || stream->finished_by_peer_ || stream->closed_;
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
  // A read of this stream that reads the carrier for itself stops and sees the close.
  session_->KickReader(this);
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
  // Also reaches a carrier read that a read of this stream waits in.
  session_->SetReaderDeadline(this, read_deadline_, deadline);
  { MutexLock lock(mu_); }  // orders the change after a waiting read's load of the old deadline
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
