#include "framework/mux/session_core.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace tb::mux::internal {
namespace {

Status ClosedPipe() { return Status::Closed(std::string(kClosedPipeText)); }
Status TimedOut() { return Status::Timeout(std::string(kTimeoutText)); }

// The budget is a signed 32-bit counter; a larger configured buffer is clamped rather than wrapped
// into a negative number that would stop the session from ever reading.
int32_t InitialBudget(int64_t max_receive_buffer) {
  return static_cast<int32_t>(std::min<int64_t>(max_receive_buffer, std::numeric_limits<int32_t>::max()));
}

// Like a ticker: a tick that was missed while the loop was busy fires once, late, and the schedule
// stays on its grid.
void Advance(SessionCore::Clock::time_point& tick, SessionCore::Clock::duration period,
             SessionCore::Clock::time_point now) {
  do tick += period;
  while (tick <= now);
}

}  // namespace

SessionCore::SessionCore(std::shared_ptr<ByteStream> carrier, const MuxConfig& config,
                         uint32_t first_id_counter)
    : carrier_(std::move(carrier)),
      config_(config),
      version_(static_cast<uint8_t>(config.version)),
      keep_alive_(!config.keep_alive_disabled),
      gathers_writes_(carrier_->GathersWrites()),
      id_counter_(first_id_counter),
      budget_(InitialBudget(config.max_receive_buffer)) {
  // The schedule starts with the session, not with its thread, which may start later.
  const Clock::time_point start = ClockNow();
  next_ping_ = start + std::chrono::duration_cast<Clock::duration>(config_.keep_alive_interval);
  next_check_ = start + std::chrono::duration_cast<Clock::duration>(config_.keep_alive_timeout);
}

// ---- Opening and accepting ----

Result<std::shared_ptr<MuxStream>> SessionCore::Open() {
  if (closed_.load()) return ClosedPipe();
  uint32_t id = 0;
  {
    MutexLock id_lock(id_mu_);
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

  {
    MutexLock send_lock(send_mu_);  // not under the table lock: send_mu_ nests with nothing
    if (write_failed_) return write_failure_;
  }
  // Checked under the table lock: CloseSession sets the flag before it walks the table, so a stream
  // entered here while the session is open is seen (and closed) by that walk.
  MutexLock table_lock(table_mu_);
  if (closed_.load()) return ClosedPipe();
  if (read_failed()) return read_failure_;
  streams_[id] = stream;
  return stream;
}

Result<std::shared_ptr<MuxStream>> SessionCore::Accept(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  RoleWaiter waiter(&mu_, &accept_ready_);
  const AtomicDeadline read_deadline(deadline);
  bool waiting_for_role = false;  // entered in the session's list of threads waiting for the read role
  MutexLock lock(mu_);
  auto ready = [this]() TB_REQUIRES(mu_) {
    return !backlog_.empty() || closed_.load() || protocol_failed() || read_failed();
  };
  bool timed_out = false;
  while (!ready()) {
    if (DeadlinePassed(deadline)) {
      timed_out = true;
      break;
    }
    // Nothing to accept: read frames here when the read role is free, else wait for a stream or an
    // offer of the role.
    if (!waiting_for_role || waiter.offered.load()) {
      lock.Unlock();
      if (TakeReadRole(&waiter, this)) {
        RoleReader reader{.who = this, .deadline = &read_deadline, .done = &SessionCore::AcceptIsAnswered};
        ReadAsHolder(reader);
        waiting_for_role = false;
      } else {
        waiting_for_role = true;
      }
      lock.Lock();
      continue;
    }
    if (!deadline) {
      accept_ready_.Wait(lock);
    } else {
      accept_ready_.WaitUntil(lock, *deadline);
    }
  }
  Result<std::shared_ptr<MuxStream>> result = TakeAcceptedLocked(timed_out);
  lock.Unlock();
  if (waiting_for_role) LeaveRoleWait(&waiter);
  return result;
}

bool SessionCore::AcceptIsAnswered(void* self) {
  auto* core = static_cast<SessionCore*>(self);
  MutexLock lock(core->mu_);
  return !core->backlog_.empty() || core->ReadingEnded();
}

Result<std::shared_ptr<MuxStream>> SessionCore::TakeAcceptedLocked(bool timed_out) {
  // Nothing changed for the session: the backlog keeps whatever the peer opens later.
  if (timed_out) return TimedOut();
  // As for a waiting read: a close answers unless a failure came first.
  if (closed_.load() && !failed_before_close_) return ClosedPipe();
  if (!closed_.load() && !backlog_.empty()) {
    std::shared_ptr<MuxStream> stream = std::move(backlog_.front());
    backlog_.pop_front();
    backlog_room_.NotifyOne();
    return stream;
  }
  if (protocol_failed()) return Status::Error(std::string(kInvalidProtocolText));
  if (read_failed()) return read_failure_;
  return ClosedPipe();
}

// ---- Closing ----

Status SessionCore::Close() {
  {
    MutexLock lock(mu_);
    if (closed_.load()) return ClosedPipe();
    failed_before_close_ = read_failed() || protocol_failed();
    closed_.store(true);
    accept_ready_.NotifyAll();
    backlog_room_.NotifyAll();  // releases a receive loop handing a stream to a full backlog
  }
  {
    MutexLock send_lock(send_mu_);
    for (SendWaiter* w : waiters_) w->cv.NotifyAll();  // they leave the heap themselves
  }
  {
    MutexLock budget_lock(budget_mu_);
    budget_cv_.NotifyAll();
  }
  {
    MutexLock table_lock(table_mu_);
    for (auto& [id, stream] : streams_) stream->MarkClosedBySession();
  }
  WakeLoop();
  return carrier_->Close();
}

void SessionCore::ReleaseStreams() {
  std::unordered_map<uint32_t, std::shared_ptr<MuxStream>> streams;
  std::deque<std::shared_ptr<MuxStream>> backlog;
  {
    MutexLock table_lock(table_mu_);
    streams.swap(streams_);
  }
  {
    MutexLock lock(mu_);
    backlog.swap(backlog_);
  }
  // Destroyed here, outside the locks: a stream's destructor may free this session.
  (void)streams;
  (void)backlog;
}

void SessionCore::RemoveStream(uint32_t id, const MuxStream* stream) {
  MutexLock table_lock(table_mu_);
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
}

// ---- Reading ----

std::shared_ptr<MuxStream> SessionCore::FindLocked(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void SessionCore::ReceiveLoop() {
  bool reading = true;
  while (reading && AwaitRoleForLoop()) {
    for (;;) {
      if (ReceiveFrame(nullptr) != Step::kFrame) {
        reading = false;
        break;
      }
      // A thread waits to read for itself: the role is its own between frames.
      if (role_waiter_count_.load() > 0) {
        ReleaseRole();
        break;
      }
    }
  }
  if (!keep_alive_) return;
  // Reading ended with a failure: keep-alive goes on, and since no header is read any more, the
  // liveness check closes the session at the next or the second timeout tick (unless the budget is
  // used up). A close ends the wait at once.
  while (RunDueTicks()) {
    MutexLock budget_lock(budget_mu_);
    budget_cv_.WaitUntil(budget_lock, RealWakeUp(NextTick()), [this] { return closed_.load(); });
  }
}

bool SessionCore::AwaitRoleForLoop() {
  for (;;) {
    {
      MutexLock lock(role_mu_);
      if (ReadingEnded()) return false;
      if (role_for_loop_) {  // role_held_ stayed set for the loop
        role_for_loop_ = false;
        return true;
      }
      const Clock::time_point idle_end = role_released_ + kIdleRoleGrace;
      if (!role_held_ && Clock::now() >= idle_end) {
        role_held_ = true;
        return true;
      }
      // While the role is held, its holder wakes the loop when it lets go; while it is free, the loop
      // looks again when it has been free for the grace period. Ticks bound both waits.
      std::optional<Clock::time_point> wake_up;
      if (keep_alive_) wake_up = RealWakeUp(NextTick());
      if (!role_held_ && (!wake_up || idle_end < *wake_up)) wake_up = idle_end;
      loop_parked_ = role_held_;
      if (wake_up) {
        loop_cv_.WaitUntil(lock, *wake_up);
      } else {
        loop_cv_.Wait(lock);
      }
      loop_parked_ = false;
    }
    if (keep_alive_ && !RunDueTicks()) return false;
  }
}

bool SessionCore::TakeReadRole(RoleWaiter* waiter, const void* who) {
  MutexLock lock(role_mu_);
  if (!role_held_) {
    role_held_ = true;
    role_holder_.store(who);
    return true;
  }
  waiter->offered.store(false);
  role_waiters_.push_back(waiter);
  role_waiter_count_.fetch_add(1);
  return false;
}

void SessionCore::LeaveRoleWait(RoleWaiter* waiter) {
  MutexLock lock(role_mu_);
  auto it = std::find(role_waiters_.begin(), role_waiters_.end(), waiter);
  if (it != role_waiters_.end()) {
    role_waiters_.erase(it);
    role_waiter_count_.fetch_sub(1);
    return;
  }
  // It was offered the role and does not take it: the offer passes on, so that the role does not lie
  // unused while others wait for it.
  if (waiter->offered.exchange(false)) OfferRoleLocked();
}

void SessionCore::ReleaseRole() {
  MutexLock lock(role_mu_);
  role_holder_.store(nullptr);
  role_held_ = false;
  role_released_ = Clock::now();
  OfferRoleLocked();
}

void SessionCore::OfferRoleLocked() {
  if (role_held_) return;
  if (!role_waiters_.empty()) {
    RoleWaiter* waiter = role_waiters_.front();
    role_waiters_.pop_front();
    role_waiter_count_.fetch_sub(1);
    waiter->offered.store(true);
    { MutexLock waiter_lock(*waiter->mu); }  // orders the offer after the waiter's test of it
    waiter->cv->NotifyAll();
  } else if (loop_parked_) {
    loop_parked_ = false;
    loop_cv_.NotifyOne();
  }
}

void SessionCore::HandRoleToLoop() {
  MutexLock lock(role_mu_);
  role_holder_.store(nullptr);
  role_for_loop_ = true;
  loop_cv_.NotifyOne();
}

void SessionCore::WakeLoop() {
  MutexLock lock(role_mu_);
  loop_cv_.NotifyAll();
}

void SessionCore::ReadAsHolder(RoleReader& reader) {
  // Tested first too: the last holder may have handed this reader its answer before letting go.
  while (!ReadingEnded() && !reader.done(reader.who)) {
    const Step step = ReceiveFrame(&reader);
    if (step == Step::kNeedLoop) return HandRoleToLoop();
    if (step != Step::kFrame || reader.delivered > 0) break;
  }
  ReleaseRole();
}

void SessionCore::KickReader(const void* who) {
  MutexLock lock(deadline_mu_);
  if (role_holder_.load() != who) return;
  const Clock::time_point now = Clock::now();
  carrier_->SetReadDeadline(now);
  carrier_read_deadline_ = now;
}

void SessionCore::SetReaderDeadline(const void* who, AtomicDeadline& target, const Deadline& deadline) {
  MutexLock lock(deadline_mu_);
  target.Set(deadline);
  if (role_holder_.load() != who || carrier_read_deadline_ == deadline) return;
  carrier_->SetReadDeadline(deadline);
  carrier_read_deadline_ = deadline;
}

SessionCore::Step SessionCore::ReceiveFrame(RoleReader* reader) {
  if (!frame_pending_) {
    // Back-pressure: while the budget is used up nothing is read, so the peer's writes stall.
    if (budget_.load() <= 0) {
      if (reader != nullptr) return Step::kNeedLoop;
      if (!WaitForBudget()) return Step::kEnded;
    }
    if (Status status = Fill(kHeaderSize, reader); !status.ok()) return Failed(status, reader);
    pending_header_ = DecodeHeader(
        std::span<const uint8_t, kHeaderSize>(receive_buffer_.data() + receive_begin_, kHeaderSize));
    receive_begin_ += kHeaderSize;
    frame_seen_.store(true);
    if (pending_header_.version != version_) {
      RecordProtocolFailure();
      return Step::kEnded;
    }
    frame_pending_ = true;
    pending_filled_ = 0;
  }
  const FrameHeader header = pending_header_;
  switch (header.command) {
    case kCmdOpen:
      // Another thread must not wait here for an acceptor: that wait is the loop's.
      if (reader != nullptr && !BacklogHasRoom()) return Step::kNeedLoop;
      HandleOpen(header.stream_id, reader == nullptr);
      break;
    case kCmdFinish: {
      MutexLock table_lock(table_mu_);
      if (auto stream = FindLocked(header.stream_id)) stream->MarkFinishedByPeer();
      break;
    }
    case kCmdData: {
      if (header.length == 0) break;
      // A frame for the reading thread's own stream that fits its buffer goes straight there. Its
      // stream has nothing queued: the reader stops at its first data, and only the holder queues.
      if (reader != nullptr && header.stream_id == reader->stream_id && !pending_chunk_.bytes &&
          reader->direct.size() >= header.length) {
        return ReceiveDirect(*reader);
      }
      // The buffered part of the payload is copied into the chunk the stream will keep; the rest
      // is read straight into it.
      if (!pending_chunk_.bytes) pending_chunk_ = chunk_pool_.Get(header.length);
      const size_t buffered =
          std::min<size_t>(receive_end_ - receive_begin_, header.length - pending_filled_);
      std::memcpy(pending_chunk_.bytes.get() + pending_filled_, receive_buffer_.data() + receive_begin_,
                  buffered);
      receive_begin_ += buffered;
      pending_filled_ += buffered;
      if (pending_filled_ < header.length) {
        Status status = ReadPayload(std::span<uint8_t>(pending_chunk_.bytes.get(), header.length),
                                    pending_filled_, reader);
        if (!status.ok()) {
          const Step step = Failed(status, reader);
          if (step == Step::kEnded) chunk_pool_.Put(std::exchange(pending_chunk_, {}));
          return step;
        }
      }
      MuxStream::Chunk chunk{std::exchange(pending_chunk_, {}), header.length};
      // The table lock is held while appending so that a concurrent stream close, which removes
      // the stream and then returns its buffered bytes to the budget, cannot miss this chunk.
      MutexLock table_lock(table_mu_);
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
      if (Status status = Fill(kWindowUpdateSize, reader); !status.ok()) return Failed(status, reader);
      std::array<uint8_t, kWindowUpdateSize> update{};
      std::memcpy(update.data(), receive_buffer_.data() + receive_begin_, kWindowUpdateSize);
      receive_begin_ += kWindowUpdateSize;
      MutexLock table_lock(table_mu_);
      if (auto stream = FindLocked(header.stream_id)) stream->StoreWindowUpdate(update);
      break;
    }
    default:
      RecordProtocolFailure();
      return Step::kEnded;
  }
  frame_pending_ = false;
  return Step::kFrame;
}

SessionCore::Step SessionCore::ReceiveDirect(RoleReader& reader) {
  const FrameHeader header = pending_header_;
  std::span<uint8_t> out = reader.direct.first(header.length);
  size_t filled = std::min<size_t>(receive_end_ - receive_begin_, header.length);
  std::memcpy(out.data(), receive_buffer_.data() + receive_begin_, filled);
  receive_begin_ += filled;
  if (filled < out.size()) {
    if (Status status = ReadPayload(out, filled, &reader); !status.ok()) {
      const Step step = Failed(status, &reader);
      if (step == Step::kTimeout) {
        // The reader stops here: what it has of the frame moves to a chunk the next holder fills.
        pending_chunk_ = chunk_pool_.Get(header.length);
        std::memcpy(pending_chunk_.bytes.get(), out.data(), filled);
        pending_filled_ = filled;
      }
      return step;
    }
  }
  frame_pending_ = false;
  // Delivered only while the stream is still in the table: a closed stream's data is dropped, as
  // its queued data is.
  MutexLock table_lock(table_mu_);
  auto it = streams_.find(header.stream_id);
  if (it != streams_.end() && it->second.get() == reader.who) reader.delivered = header.length;
  return Step::kFrame;
}

SessionCore::Step SessionCore::Failed(const Status& status, const RoleReader* reader) {
  // Another thread's read stopped at its deadline (or was kicked): nothing is lost, the next holder
  // goes on where it stopped.
  if (reader != nullptr && status.IsTimeout()) return Step::kTimeout;
  // A failure while the session is closed is the close's doing: closing the carrier ends its reads.
  if (!closed_.load() || status.text() != kClosedPipeText) RecordReadFailure(status);
  return Step::kEnded;
}

Status SessionCore::Fill(size_t need, const RoleReader* reader) {
  if (receive_begin_ == receive_end_) receive_begin_ = receive_end_ = 0;
  while (receive_end_ - receive_begin_ < need) {
    if (receive_buffer_.size() - receive_begin_ < need) {  // no room behind: move the rest to the front
      std::memmove(receive_buffer_.data(), receive_buffer_.data() + receive_begin_,
                   receive_end_ - receive_begin_);
      receive_end_ -= receive_begin_;
      receive_begin_ = 0;
    }
    IoResult r = ReadCarrier(std::span<uint8_t>(receive_buffer_).subspan(receive_end_), reader);
    receive_end_ += r.n;
    if (!r.status.ok() && receive_end_ - receive_begin_ < need) {
      if (!r.status.IsEof()) return r.status;
      return receive_end_ == receive_begin_ ? Status::Eof() : Status::UnexpectedEof();
    }
  }
  return Status::Ok();
}

Status SessionCore::ReadPayload(std::span<uint8_t> out, size_t& filled, const RoleReader* reader) {
  const size_t missing = out.size() - filled;
  if (missing > kShortPayloadRest) return ReadInto(out, filled, reader);
  // Nothing is buffered here (the buffered part was taken first).
  Status status = Fill(missing, reader);
  const size_t got = std::min(receive_end_ - receive_begin_, missing);
  std::memcpy(out.data() + filled, receive_buffer_.data() + receive_begin_, got);
  receive_begin_ += got;
  filled += got;
  if (status.IsEof() && filled > 0) return Status::UnexpectedEof();
  return status;
}

Status SessionCore::ReadInto(std::span<uint8_t> out, size_t& filled, const RoleReader* reader) {
  while (filled < out.size()) {
    IoResult r = ReadCarrier(out.subspan(filled), reader);
    filled += r.n;
    if (!r.status.ok() && filled < out.size()) {
      if (!r.status.IsEof()) return r.status;
      return filled == 0 ? Status::Eof() : Status::UnexpectedEof();
    }
  }
  return Status::Ok();
}

IoResult SessionCore::ReadCarrier(std::span<uint8_t> buf, const RoleReader* reader) {
  if (reader != nullptr) {
    {
      MutexLock lock(deadline_mu_);
      const Deadline wanted = reader->deadline->Get();
      if (carrier_read_deadline_ != wanted) {
        carrier_->SetReadDeadline(wanted);
        carrier_read_deadline_ = wanted;
      }
    }
    // Tested once the deadline is in place: a close after this test kicks the read (KickReader).
    if (reader->done(reader->who)) return {0, TimedOut()};
    for (;;) {
      IoResult r = carrier_->Read(buf);
      if (r.n == 0 && r.status.ok()) continue;  // a carrier that returns nothing yet
      return r;
    }
  }
  bool ticked = false;
  for (;;) {
    // With keep-alive the read waits until the next tick at most. After ticks ran, the read gets a
    // moment even when the next tick is already due (a keep-alive that waited its whole interval for
    // the carrier), so that reading goes on between ticks.
    std::optional<Clock::time_point> wanted;
    if (keep_alive_) {
      Clock::time_point wake_up = RealWakeUp(NextTick());
      if (ticked) wake_up = std::max(wake_up, Clock::now() + kReadAfterTicks);
      wanted = wake_up;
    }
    {
      MutexLock lock(deadline_mu_);
      if (carrier_read_deadline_ != wanted) {
        carrier_->SetReadDeadline(wanted);
        carrier_read_deadline_ = wanted;
      }
    }
    IoResult r = carrier_->Read(buf);
    if (r.n == 0 && r.status.IsTimeout()) {
      // Nothing was lost: run the ticks that are due and read on. (Without keep-alive only a late
      // kick meant for a reader that let go can end a read this way.)
      if (keep_alive_ && !RunDueTicks()) return {0, ClosedPipe()};
      ticked = keep_alive_;
      continue;
    }
    if (r.n == 0 && r.status.ok()) continue;  // a carrier that returns nothing yet
    return r;
  }
}

bool SessionCore::WaitForBudget() {
  while (budget_.load() <= 0) {
    if (closed_.load()) return false;
    {
      MutexLock budget_lock(budget_mu_);
      auto ready = [this] { return budget_.load() > 0 || closed_.load(); };
      if (keep_alive_) {
        budget_cv_.WaitUntil(budget_lock, RealWakeUp(NextTick()), ready);
      } else {
        budget_cv_.Wait(budget_lock, ready);
      }
    }
    // The liveness check runs here too, and spares the session while the budget is used up.
    if (keep_alive_ && !RunDueTicks()) return false;
  }
  return !closed_.load();
}

bool SessionCore::WaitForBacklogRoom() {
  for (;;) {
    {
      MutexLock lock(mu_);
      auto ready = [this]() TB_REQUIRES(mu_) { return backlog_.size() < kAcceptBacklog || closed_.load(); };
      if (keep_alive_) {
        backlog_room_.WaitUntil(lock, RealWakeUp(NextTick()), ready);
      } else {
        backlog_room_.Wait(lock, ready);
      }
      if (closed_.load()) return false;
      if (backlog_.size() < kAcceptBacklog) return true;
    }
    // Still full: keep-alive goes on, and the liveness check may end the session (no header is read
    // meanwhile).
    if (!RunDueTicks()) return false;
  }
}

bool SessionCore::RunDueTicks() {
  if (closed_.load()) return false;
  const Clock::time_point now = ClockNow();
  if (next_check_ <= now) {
    Advance(next_check_, std::chrono::duration_cast<Clock::duration>(config_.keep_alive_timeout), now);
    // Tested and cleared together: a header read after this counts for the next period.
    const bool seen = frame_seen_.exchange(false);
    if (!seen && budget_.load() > 0) {
      (void)Close();
      return false;
    }
  }
  // One keep-alive per call: it may wait until the next tick, which is then due at once, and the
  // loop must read in between (on a busy carrier the peer may be waiting for this side to read).
  if (next_ping_ <= now) {
    Advance(next_ping_, std::chrono::duration_cast<Clock::duration>(config_.keep_alive_interval), now);
    // Waits until the next ping at the latest; the outcome does not matter (a dead carrier shows
    // up as a read failure and then as silence for the liveness check).
    (void)SendFrame(kCmdNoop, 0, {}, 0, RealTime(next_ping_));
  }
  return !closed_.load();
}

SessionCore::Clock::time_point SessionCore::ClockNow() const {
  return config_.clock ? config_.clock->Now() : Clock::now();
}

SessionCore::Clock::time_point SessionCore::RealTime(Clock::time_point tick) const {
  if (!config_.clock) return tick;
  return Clock::now() + (tick - config_.clock->Now());
}

SessionCore::Clock::time_point SessionCore::RealWakeUp(Clock::time_point tick) const {
  if (!config_.clock) return tick;
  const Clock::time_point real = RealTime(tick);
  const std::optional<std::chrono::nanoseconds> poll = config_.clock->PollPeriod();
  if (!poll) return real;
  return std::min(real, Clock::now() + std::chrono::duration_cast<Clock::duration>(*poll));
}

void SessionCore::HandleOpen(uint32_t id, bool may_wait) {
  {
    MutexLock table_lock(table_mu_);
    if (streams_.contains(id)) return;
  }
  // A full backlog is waited on without the table lock, so that local opens and stream closes go on
  // meanwhile (a local open waiting for the table behind a peer's flood of opens would wait for as
  // long as the peer likes). Only the holder of the read role adds to the backlog, so the room found
  // stays; CloseSession releases the wait. A holder other than the loop found room before it came here.
  if (may_wait && !WaitForBacklogRoom()) return;
  MutexLock table_lock(table_mu_);
  // Checked again under the table lock: a local open may have taken the id meanwhile, and a stream
  // entered after CloseSession walked the table would never be closed.
  if (streams_.contains(id) || closed_.load()) return;
  auto stream = std::make_shared<MuxStream>(id, shared_from_this(),
                                            static_cast<size_t>(config_.max_frame_size), ConstructKey());
  streams_[id] = stream;
  MutexLock lock(mu_);
  backlog_.push_back(std::move(stream));
  accept_ready_.NotifyOne();
}

bool SessionCore::BacklogHasRoom() {
  MutexLock lock(mu_);
  return backlog_.size() < kAcceptBacklog;
}

void SessionCore::RecordReadFailure(const Status& status) {
  {
    MutexLock lock(mu_);
    if (read_failed()) return;
    read_failure_ = status;
    read_failed_.store(true, std::memory_order_release);
    accept_ready_.NotifyAll();
  }
  WakeAllReaders();
  WakeLoop();
}

void SessionCore::RecordProtocolFailure() {
  {
    MutexLock lock(mu_);
    if (protocol_failed()) return;
    protocol_failed_.store(true, std::memory_order_release);
    accept_ready_.NotifyAll();
  }
  WakeAllReaders();
  WakeLoop();
}

void SessionCore::WakeAllReaders() {
  MutexLock table_lock(table_mu_);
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
  { MutexLock budget_lock(budget_mu_); }
  budget_cv_.NotifyOne();
}

// ---- Send path ----

bool SessionCore::GoesAfter(const SendWaiter* a, const SendWaiter* b) {
  if (a->priority != b->priority) return PriorityBefore(b->priority, a->priority);
  return a->sequence > b->sequence;
}

IoResult SessionCore::SendFrame(uint8_t command, uint32_t stream_id, std::span<const uint8_t> payload,
                                uint32_t priority, std::optional<Clock::time_point> deadline) {
  const FrameHeader header{version_, command, static_cast<uint16_t>(payload.size()), stream_id};
  MutexLock lock(send_mu_);
  if (closed_.load()) return {0, ClosedPipe()};
  if (write_failed_) return {0, write_failure_};
  if (deadline && Clock::now() >= *deadline) return {0, TimedOut()};
  if (carrier_held_ || !waiters_.empty()) {
    if (Status status = WaitForCarrier(lock, priority, deadline); !status.ok()) return {0, status};
  } else {
    carrier_held_ = true;
  }
  lock.Unlock();
  // One carrier write per frame, header and payload together: frames are never split or mixed. The
  // carrier is this caller's until ReleaseCarrierLocked: so is the send buffer, into which the frame
  // is copied unless the carrier gathers a large payload from where it is.
  if (deadline) carrier_->SetWriteDeadline(*deadline);
  IoResult written;
  if (payload.size() >= kGatherWriteMin && gathers_writes_) {
    std::array<uint8_t, kHeaderSize> head{};
    EncodeHeader(header, head);
    written = carrier_->WriteGather(head, payload);
  } else {
    const size_t frame_size = EncodeFrame(header, payload, send_buffer_);
    written = carrier_->Write(std::span<const uint8_t>(send_buffer_.data(), frame_size));
  }
  if (deadline) carrier_->SetWriteDeadline(std::nullopt);
  lock.Lock();

  const size_t payload_written = written.n > kHeaderSize ? written.n - kHeaderSize : 0;
  IoResult outcome{payload_written, written.status};
  if (closed_.load()) {
    // A close during the write ends the caller's wait with "closed pipe", whatever the closed carrier
    // answered.
    outcome = {0, ClosedPipe()};
  } else if (!written.status.ok()) {
    if (deadline && written.status.IsTimeout()) {
      outcome.status = TimedOut();
      // Not a byte out: the carrier is as it was. Part of a frame out: the next frame would be read
      // as the rest of this one, so nothing more may be written.
      if (written.n > 0) RecordWriteFailureLocked(written.status);
    } else {
      RecordWriteFailureLocked(written.status);
    }
  }
  ReleaseCarrierLocked();
  return outcome;
}

Status SessionCore::WaitForCarrier(MutexLock& lock, uint32_t priority,
                                   std::optional<Clock::time_point> deadline) {
  SendWaiter waiter;
  waiter.priority = priority;
  waiter.sequence = next_sequence_++;
  waiters_.push_back(&waiter);
  std::push_heap(waiters_.begin(), waiters_.end(), GoesAfter);
  for (;;) {
    // Once handed the carrier the frame goes out, even past the deadline (the carrier write then
    // meets it): the holder that let go already counted on this waiter.
    if (waiter.granted) return Status::Ok();
    if (closed_.load() || write_failed_) {
      RemoveWaiterLocked(&waiter);
      return closed_.load() ? ClosedPipe() : write_failure_;
    }
    if (!deadline) {
      waiter.cv.Wait(lock);
    } else if (!waiter.cv.WaitUntil(lock, *deadline) && !waiter.granted) {
      RemoveWaiterLocked(&waiter);
      return TimedOut();
    }
  }
}

void SessionCore::RemoveWaiterLocked(SendWaiter* waiter) {
  auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it == waiters_.end()) return;
  waiters_.erase(it);
  std::make_heap(waiters_.begin(), waiters_.end(), GoesAfter);
}

void SessionCore::ReleaseCarrierLocked() {
  carrier_held_ = false;
  if (closed_.load() || write_failed_) {
    for (SendWaiter* w : waiters_) w->cv.NotifyAll();  // they leave with the failure
    return;
  }
  if (waiters_.empty()) return;
  // The waiter that goes first takes the carrier over; nobody else can take it in between.
  std::pop_heap(waiters_.begin(), waiters_.end(), GoesAfter);
  SendWaiter* next = waiters_.back();
  waiters_.pop_back();
  next->granted = true;
  carrier_held_ = true;
  next->cv.NotifyOne();
}

void SessionCore::RecordWriteFailureLocked(const Status& status) {
  if (write_failed_) return;
  write_failure_ = status;
  write_failed_ = true;
}

// ---- Test hooks ----

void SessionCore::SetIdCounterForTesting(uint32_t counter) {
  MutexLock id_lock(id_mu_);
  id_counter_ = counter;
}

size_t SessionCore::QueuedFramesForTesting() {
  MutexLock lock(send_mu_);
  return waiters_.size();
}

}  // namespace tb::mux::internal
