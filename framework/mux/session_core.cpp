#include "framework/mux/session_core.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace tb::mux::internal {
namespace {

Status ClosedPipe() { return Status::Closed(std::string(kClosedPipeText)); }

// The budget is a signed 32-bit counter; a larger configured buffer is clamped rather than wrapped
// into a negative number that would stop the session from ever reading.
int32_t InitialBudget(int64_t max_receive_buffer) {
  return static_cast<int32_t>(std::min<int64_t>(max_receive_buffer, std::numeric_limits<int32_t>::max()));
}

}  // namespace

SessionCore::SessionCore(std::shared_ptr<ByteStream> carrier, const MuxConfig& config,
                         uint32_t first_id_counter)
    : carrier_(std::move(carrier)),
      config_(config),
      version_(static_cast<uint8_t>(config.version)),
      id_counter_(first_id_counter),
      budget_(InitialBudget(config.max_receive_buffer)) {}

// ---- Opening and accepting ----

Result<std::shared_ptr<MuxStream>> SessionCore::Open() {
  if (closed_.load()) return ClosedPipe();
  uint32_t id = 0;
  {
    std::lock_guard id_lock(id_mu_);
    if (ids_exhausted_) return Status::Error(std::string(kIdOverflowText));
    id_counter_ += 2;
    if (id_counter_ < 2) {  // wrapped past 4,294,967,295 (client) or 4,294,967,294 (accepting side)
      ids_exhausted_ = true;
      return Status::Error(std::string(kIdOverflowText));
    }
    id = id_counter_;
  }
  auto stream = std::make_shared<MuxStream>(id, shared_from_this(),
                                            static_cast<size_t>(config_.max_frame_size), ConstructKey());
  IoResult sent = SendFrame(kCmdOpen, id, {}, 0, ControlDeadline(std::nullopt));
  if (!sent.status.ok()) return sent.status;

  // Checked under the table lock: CloseSession sets the flag before it walks the table, so a stream
  // entered here while the session is open is seen (and closed) by that walk.
  std::lock_guard table_lock(table_mu_);
  if (closed_.load()) return ClosedPipe();
  if (write_failed_.load(std::memory_order_acquire)) return write_failure_;
  if (read_failed()) return read_failure_;
  streams_[id] = stream;
  return stream;
}

Result<std::shared_ptr<MuxStream>> SessionCore::Accept(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return !backlog_.empty() || closed_.load() || protocol_failed() || read_failed(); };
  if (!deadline) {
    accept_ready_.wait(lock, ready);
  } else if (!accept_ready_.wait_until(lock, *deadline, ready)) {
    // Nothing changed for the session: the backlog keeps whatever the peer opens later.
    return Status::Timeout(std::string(kTimeoutText));
  }
  // As for a waiting read: a close answers unless a failure came first.
  if (closed_.load() && !failed_before_close_) return ClosedPipe();
  if (!closed_.load() && !backlog_.empty()) {
    std::shared_ptr<MuxStream> stream = std::move(backlog_.front());
    backlog_.pop_front();
    backlog_room_.notify_one();
    return stream;
  }
  if (protocol_failed()) return Status::Error(std::string(kInvalidProtocolText));
  if (read_failed()) return read_failure_;
  return ClosedPipe();
}

// ---- Closing ----

Status SessionCore::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return ClosedPipe();
    failed_before_close_ = read_failed() || protocol_failed();
    closed_.store(true);
    accept_ready_.notify_all();
    backlog_room_.notify_all();  // releases a receive loop handing a stream to a full backlog
    writer_wake_.notify_all();
    keep_alive_wake_.notify_all();
    NotifySendWaitersLocked();
    send_queue_.clear();  // queued frames are not written once the session is closed
  }
  {
    std::lock_guard budget_lock(budget_mu_);
    budget_cv_.notify_all();
  }
  {
    std::lock_guard table_lock(table_mu_);
    for (auto& [id, stream] : streams_) stream->MarkClosedBySession();
  }
  return carrier_->Close();
}

void SessionCore::ReleaseStreams() {
  std::unordered_map<uint32_t, std::shared_ptr<MuxStream>> streams;
  std::deque<std::shared_ptr<MuxStream>> backlog;
  {
    std::lock_guard table_lock(table_mu_);
    streams.swap(streams_);
  }
  {
    std::lock_guard lock(mu_);
    backlog.swap(backlog_);
  }
  // Destroyed here, outside the locks: a stream's destructor may free this session.
  (void)streams;
  (void)backlog;
}

void SessionCore::RemoveStream(uint32_t id, const MuxStream* stream) {
  std::lock_guard table_lock(table_mu_);
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
}

// ---- Receive loop ----

std::shared_ptr<MuxStream> SessionCore::FindLocked(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void SessionCore::ReceiveLoop() {
  std::array<uint8_t, kHeaderSize> header_bytes{};
  for (;;) {
    // Back-pressure: while the budget is used up nothing is read, so the peer's writes stall.
    if (budget_.load() <= 0) {
      std::unique_lock budget_lock(budget_mu_);
      budget_cv_.wait(budget_lock, [this] { return budget_.load() > 0 || closed_.load(); });
      if (budget_.load() <= 0) return;  // closed
    }

    Status status = ReadFull(*carrier_, header_bytes);
    if (!status.ok()) return RecordReadFailure(status);
    frame_seen_.store(true);

    const FrameHeader header = DecodeHeader(header_bytes);
    if (header.version != version_) return RecordProtocolFailure();

    switch (header.command) {
      case kCmdOpen:
        HandleOpen(header.stream_id);
        break;
      case kCmdFinish: {
        std::lock_guard table_lock(table_mu_);
        if (auto stream = FindLocked(header.stream_id)) stream->MarkFinishedByPeer();
        break;
      }
      case kCmdData: {
        if (header.length == 0) break;
        // Read straight into the chunk the stream will keep: one copy here, one into the reader.
        MuxStream::Chunk chunk{chunk_pool_.Get(header.length), header.length};
        status = ReadFull(*carrier_, std::span<uint8_t>(chunk.buffer.bytes.get(), chunk.size));
        if (!status.ok()) return RecordReadFailure(status);
        // The table lock is held while appending so that a concurrent stream close, which removes
        // the stream and then returns its buffered bytes to the budget, cannot miss this chunk.
        std::lock_guard table_lock(table_mu_);
        if (auto stream = FindLocked(header.stream_id)) {
          budget_.fetch_sub(static_cast<int32_t>(ChunkCharge(chunk.buffer)));
          stream->PushChunk(std::move(chunk));
        } else {
          chunk_pool_.Put(std::move(chunk.buffer));
        }
        break;
      }
      case kCmdNoop:
        break;
      case kCmdWindowUpdate: {
        // Always 8 bytes, whatever the length field says; no effect under version 1.
        std::array<uint8_t, kWindowUpdateSize> update{};
        status = ReadFull(*carrier_, update);
        if (!status.ok()) return RecordReadFailure(status);
        std::lock_guard table_lock(table_mu_);
        if (auto stream = FindLocked(header.stream_id)) stream->StoreWindowUpdate(update);
        break;
      }
      default:
        return RecordProtocolFailure();
    }
  }
}

void SessionCore::HandleOpen(uint32_t id) {
  {
    std::lock_guard table_lock(table_mu_);
    if (streams_.contains(id)) return;
  }
  // A full backlog is waited on without the table lock, so that local opens and stream closes go on
  // meanwhile (a local open waiting for the table behind a peer's flood of opens would wait for as
  // long as the peer likes). Only this loop adds to the backlog, so the room found stays; CloseSession
  // releases the wait.
  {
    std::unique_lock lock(mu_);
    backlog_room_.wait(lock, [this] { return backlog_.size() < kAcceptBacklog || closed_.load(); });
    if (closed_.load()) return;
  }
  std::lock_guard table_lock(table_mu_);
  // Checked again under the table lock: a local open may have taken the id meanwhile, and a stream
  // entered after CloseSession walked the table would never be closed.
  if (streams_.contains(id) || closed_.load()) return;
  auto stream = std::make_shared<MuxStream>(id, shared_from_this(),
                                            static_cast<size_t>(config_.max_frame_size), ConstructKey());
  streams_[id] = stream;
  std::lock_guard lock(mu_);
  backlog_.push_back(std::move(stream));
  accept_ready_.notify_one();
}

void SessionCore::RecordReadFailure(const Status& status) {
  {
    std::lock_guard lock(mu_);
    if (read_failed()) return;
    read_failure_ = status;
    read_failed_.store(true, std::memory_order_release);
    accept_ready_.notify_all();
  }
  WakeAllReaders();
}

void SessionCore::RecordProtocolFailure() {
  {
    std::lock_guard lock(mu_);
    if (protocol_failed()) return;
    protocol_failed_.store(true, std::memory_order_release);
    accept_ready_.notify_all();
  }
  WakeAllReaders();
}

void SessionCore::WakeAllReaders() {
  std::lock_guard table_lock(table_mu_);
  for (auto& [id, stream] : streams_) stream->WakeReader();
}

// ---- Receive budget ----

void SessionCore::ReturnBudget(size_t n) {
  if (n == 0) return;
  const auto delta = static_cast<int32_t>(n);
  if (budget_.fetch_add(delta) + delta > 0) SignalBudget();
}

void SessionCore::SignalBudget() {
  // Taking the lock orders this wake-up after the loop's check of its predicate, so it is not lost;
  // a wake-up while the loop is not waiting costs nothing and is dropped.
  { std::lock_guard budget_lock(budget_mu_); }
  budget_cv_.notify_one();
}

// ---- Send path ----

bool SessionCore::GoesAfter(const std::shared_ptr<SendRequest>& a, const std::shared_ptr<SendRequest>& b) {
  if (a->priority != b->priority) return PriorityBefore(b->priority, a->priority);
  return a->sequence > b->sequence;
}

IoResult SessionCore::SendFrame(uint8_t command, uint32_t stream_id, std::span<const uint8_t> payload,
                                uint32_t priority, std::optional<Clock::time_point> deadline) {
  const FrameHeader header{version_, command, static_cast<uint16_t>(payload.size()), stream_id};
  std::unique_lock lock(mu_);
  if (closed_.load()) return {0, ClosedPipe()};
  if (write_failed_.load()) return {0, write_failure_};
  if (deadline && Clock::now() >= *deadline) return {0, Status::Timeout(std::string(kTimeoutText))};

  // Nothing waiting and nobody writing: this frame is the one a free writer would take next, so the
  // caller puts it on the carrier itself and spares two thread hand-overs. Frames with a deadline
  // always queue, so that a carrier write blocked by back-pressure cannot hold up the keep-alive
  // timer beyond its deadline.
  if (!deadline && !writing_ && send_queue_.empty()) {
    writing_ = true;
    lock.unlock();
    const size_t frame_size = FillSendBuffer(header, payload);  // the caller's bytes, its own thread
    return PutFrame(lock, frame_size);
  }

  auto request = std::make_shared<SendRequest>();
  request->header = header;
  request->payload = payload;
  request->priority = priority;
  request->sequence = next_sequence_++;
  send_queue_.push_back(request);
  std::push_heap(send_queue_.begin(), send_queue_.end(), GoesAfter);
  writer_wake_.notify_one();

  auto ended = [&] { return request->done || closed_.load() || write_failed_.load(); };
  if (deadline) {
    if (!request->done_cv.wait_until(lock, *deadline, ended)) {
      // A queued payload points into the caller's bytes, which do not outlive this call: the frame
      // leaves the queue. A frame without payload (keep-alive, open, finish) may still go out later.
      if (!payload.empty()) {
        auto it = std::find(send_queue_.begin(), send_queue_.end(), request);
        if (it != send_queue_.end()) {
          send_queue_.erase(it);
          std::make_heap(send_queue_.begin(), send_queue_.end(), GoesAfter);
        }
      }
      return {0, Status::Timeout(std::string(kTimeoutText))};
    }
  } else {
    request->done_cv.wait(lock, ended);
  }
  if (request->done) return request->outcome;
  if (closed_.load()) return {0, ClosedPipe()};
  return {0, write_failure_};
}

size_t SessionCore::FillSendBuffer(const FrameHeader& header, std::span<const uint8_t> payload) {
  EncodeHeader(header, std::span<uint8_t, kHeaderSize>(send_buffer_.data(), kHeaderSize));
  if (!payload.empty()) std::memcpy(send_buffer_.data() + kHeaderSize, payload.data(), payload.size());
  return kHeaderSize + payload.size();
}

IoResult SessionCore::PutFrame(std::unique_lock<std::mutex>& lock, size_t frame_size) {
  // One carrier write per frame, header and payload together: frames are never split or mixed.
  IoResult written = carrier_->Write(std::span<const uint8_t>(send_buffer_.data(), frame_size));
  lock.lock();
  writing_ = false;
  // A close during the write already ended the caller's wait with "closed pipe"; the outcome must
  // say the same, whatever the closed carrier answered.
  IoResult outcome = closed_.load()
                         ? IoResult{0, ClosedPipe()}
                         : IoResult{written.n > kHeaderSize ? written.n - kHeaderSize : 0, written.status};
  if (!written.status.ok()) {
    if (!write_failed_.load()) {
      write_failure_ = written.status;
      write_failed_.store(true, std::memory_order_release);
    }
    writer_wake_.notify_all();  // the writer stops
    NotifySendWaitersLocked();
  } else if (!send_queue_.empty()) {
    writer_wake_.notify_one();  // hand the carrier to the writer for the frames that queued meanwhile
  }
  return outcome;
}

void SessionCore::NotifySendWaitersLocked() {
  for (auto& request : send_queue_) request->done_cv.notify_all();
  if (in_flight_) in_flight_->done_cv.notify_all();
}

void SessionCore::WriterLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    writer_wake_.wait(lock, [this] {
      return (!send_queue_.empty() && !writing_) || closed_.load() || write_failed_.load();
    });
    // Once closed, queued frames are not written; after a write failure nothing more is.
    if (closed_.load() || write_failed_.load()) return;
    std::pop_heap(send_queue_.begin(), send_queue_.end(), GoesAfter);
    std::shared_ptr<SendRequest> request = std::move(send_queue_.back());
    send_queue_.pop_back();
    writing_ = true;
    // Copied while mu_ is held: a caller stops waiting only under mu_, so its bytes are still alive.
    const size_t frame_size = FillSendBuffer(request->header, request->payload);
    request->payload = {};
    in_flight_ = request;
    lock.unlock();
    IoResult outcome = PutFrame(lock, frame_size);
    in_flight_.reset();
    request->outcome = std::move(outcome);
    request->done = true;
    request->done_cv.notify_all();
  }
}

// ---- Keep-alive ----

void SessionCore::KeepAliveLoop() {
  const auto interval = std::chrono::duration_cast<Clock::duration>(config_.keep_alive_interval);
  const auto timeout = std::chrono::duration_cast<Clock::duration>(config_.keep_alive_timeout);
  const Clock::time_point start = Clock::now();
  Clock::time_point next_ping = start + interval;
  Clock::time_point next_check = start + timeout;
  // Like a ticker, a tick that was missed while the loop was busy fires once, late, and the schedule
  // stays on its grid.
  auto advance = [](Clock::time_point& tick, Clock::duration period, Clock::time_point now) {
    do tick += period;
    while (tick <= now);
  };

  for (;;) {
    const Clock::time_point next = std::min(next_ping, next_check);
    {
      std::unique_lock lock(mu_);
      keep_alive_wake_.wait_until(lock, next, [this] { return closed_.load(); });
      if (closed_.load()) return;
    }
    const Clock::time_point now = Clock::now();
    if (now < next) continue;  // woke early

    if (next_check <= next_ping) {
      advance(next_check, timeout, now);
      // Tested and cleared together, so a header read in between is counted for the next period.
      const bool seen = frame_seen_.exchange(false);
      if (!seen && budget_.load() > 0) {
        (void)Close();
        return;
      }
    } else {
      advance(next_ping, interval, now);
      // Waits until the next ping at the latest; the outcome does not matter (a dead carrier shows
      // up as a read failure and then as silence for the liveness check).
      (void)SendFrame(kCmdNoop, 0, {}, 0, next_ping);
      // A loop paused for budget checks again.
      SignalBudget();
    }
  }
}

// ---- Test hooks ----

void SessionCore::SetIdCounterForTesting(uint32_t counter) {
  std::lock_guard id_lock(id_mu_);
  id_counter_ = counter;
}

size_t SessionCore::QueuedFramesForTesting() {
  std::lock_guard lock(mu_);
  return send_queue_.size();
}

}  // namespace tb::mux::internal
