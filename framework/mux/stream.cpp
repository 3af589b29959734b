/*
 * Carries one stream's bytes over a shared session. Incoming payloads queue up as chunks under
 * mu_; Read drains them from the front and then hands their budget back to the session, while
 * Write cuts its data into frames for the session to send. chunks_ and life_ are touched only
 * under mu_, but the calls that send a frame, remove the stream or return budget run with it
 * released.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "framework/mux/mux.h"
#include "framework/mux/session_core.h"

namespace tb::mux {

using internal::ClosedPipe;

MuxStream::MuxStream(uint32_t id, std::shared_ptr<internal::SessionCore> session, size_t max_frame_size,
                     const internal::ConstructKey& /*key*/)
    : id_(id), session_(std::move(session)), max_frame_size_(max_frame_size) {}

IoResult MuxStream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  size_t bytes_read = 0;
  size_t chunks_ended = 0;
  IoResult result;
  {
    MutexLock lock(mu_);
    // Closed before this call with nothing buffered: the stream's data has ended.
    if (chunks_.empty() && life_.closed()) return {0, Status::Eof()};
    for (;;) {
      if (!chunks_.empty()) {
        std::vector<uint8_t>& front = chunks_.front();
        // A read stays within one chunk, so it may return less than is queued. With a 4-byte
        // buffer and a 10-byte chunk read up to offset 8, n is 2, the chunk is popped and the
        // offset goes back to 0.
        const size_t n = std::min(buf.size(), front.size() - front_offset_);
        std::memcpy(buf.data(), front.data() + front_offset_, n);
        front_offset_ += n;
        bytes_read = n;
        if (front_offset_ == front.size()) {  // used up
          chunks_ended = 1;
          chunks_.pop_front();
          front_offset_ = 0;
        }
        result = {n, Status::Ok()};
        break;
      }
      // Tested only once the queue is empty, so chunks that arrived before the end are still
      // delivered. The deadline comes last for the same reason: an expired one does not hide
      // buffered data.
      if (Status end = life_.ReadEnd(session_->life().cause()); !end.ok()) {
        result = {0, std::move(end)};
        break;
      }
      const Deadline deadline = read_deadline_.Get();
      if (DeadlinePassed(deadline)) {
        result = {0, internal::TimedOut()};
        break;
      }
      if (!deadline) {
        readable_.Wait(lock);
      } else {
        (void)readable_.WaitUntil(lock, *deadline);
      }
    }
  }
  session_->ReturnBudget(bytes_read, chunks_ended);
  return result;
}

IoResult MuxStream::Write(std::span<const uint8_t> data) {
  {
    MutexLock lock(mu_);
    if (life_.closed()) return {0, ClosedPipe()};
  }
  size_t sent = 0;
  while (sent < data.size()) {
    // With a limit of 4, 10 bytes go out as 4, 4 and 2. The limit must be above zero, or the loop
    // would not advance.
    const size_t piece = std::min(max_frame_size_, data.size() - sent);
    // A stream that has sent fewer frames goes first among waiting writers.
    IoResult r = session_->SendFrame(kCmdData, id_, data.subspan(sent, piece), data_frames_.load(),
                                     write_deadline_.Get());
    data_frames_.fetch_add(1);
    // Added before the status is tested, so the bytes of a partly sent frame are reported too.
    sent += r.n;
    if (!r.status.ok()) return {sent, r.status};
  }
  return {sent, Status::Ok()};
}

Status MuxStream::Close() {
  {
    MutexLock lock(mu_);
    if (!life_.Close(session_->life().cause())) return ClosedPipe();
    readable_.NotifyAll();
  }
  auto deadline = std::chrono::steady_clock::now() + internal::kControlWriteTimeout;
  // The earlier of the two deadlines wins, so a distant or absent write deadline cannot stretch
  // the finish frame beyond the control timeout. A failed send does not stop the cleanup below;
  // its status is returned at the end.
  if (const Deadline own = write_deadline_.Get(); own && *own < deadline) deadline = *own;
  IoResult finish = session_->SendFrame(kCmdFinish, id_, {}, 0, deadline);
  session_->RemoveStream(id_, this);
  // Out of the table, nothing more is appended: the queued chunks are dropped, with the bytes that
  // reads of the front chunk have not given back yet.
  size_t unread = 0;
  size_t dropped = 0;
  {
    MutexLock lock(mu_);
    for (const std::vector<uint8_t>& c : chunks_) unread += c.size();
    // Read has already returned the budget for the front chunk's consumed part. Chunks of 10 and 5
    // bytes with an offset of 4 give 11 unread and 2 dropped. An empty queue has offset 0, so this
    // cannot go below zero.
    unread -= front_offset_;
    dropped = chunks_.size();
    chunks_.clear();
    front_offset_ = 0;
  }
  session_->ReturnBudget(unread, dropped);
  return finish.status;
}

void MuxStream::SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Nobody is woken: Write fetches the deadline for each frame, so a new one counts from the next
  // frame on.
  write_deadline_.Set(deadline);
}

void MuxStream::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  read_deadline_.Set(deadline);
  WakeReader();
}

void MuxStream::PushChunk(std::vector<uint8_t> payload) {
  {
    MutexLock lock(mu_);
    chunks_.push_back(std::move(payload));
  }
  readable_.NotifyAll();
}

void MuxStream::MarkFinishedByPeer() {
  {
    MutexLock lock(mu_);
    (void)life_.FinishByPeer();
  }
  readable_.NotifyAll();
}

// Queued chunks stay in place, so reads can still drain them after the session has closed the
// stream.
void MuxStream::MarkClosedBySession() {
  {
    MutexLock lock(mu_);
    (void)life_.Close(session_->life().cause());
  }
  readable_.NotifyAll();
}

void MuxStream::WakeReader() {
  { MutexLock lock(mu_); }  // orders the wake-up after a waiting reader's test of what it waits for
  readable_.NotifyAll();
}

}  // namespace tb::mux
