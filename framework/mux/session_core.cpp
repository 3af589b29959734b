#include "framework/mux/session_core.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace tb::mux::internal {
namespace {

// Like a ticker: a tick that was missed while the timer was busy fires once, late, and the schedule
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
      start_(ClockNow()),
      id_counter_(first_id_counter),
      budget_(config.max_receive_buffer) {}

// ---- Opening and accepting ----

Result<std::shared_ptr<MuxStream>> SessionCore::Open() {
  if (life_.closed()) return ClosedPipe();
  uint32_t id = 0;
  {
    MutexLock lock(mu_);
    // The next id would wrap past 4,294,967,295 (client) or 4,294,967,294 (accepting side). The
    // counter is left where it is, so this and every later open fails.
    if (id_counter_ > std::numeric_limits<uint32_t>::max() - 2)
      return Status::Error(std::string(kIdOverflowText));
    id_counter_ += 2;
    id = id_counter_;
  }
  auto stream = std::make_shared<MuxStream>(id, shared_from_this(),
                                            static_cast<size_t>(config_.max_frame_size), ConstructKey());
  IoResult sent = SendFrame(kCmdOpen, id, {}, 0, Clock::now() + kControlWriteTimeout);
  if (!sent.status.ok()) return sent.status;

  // Decided under the lock: Close changes the life before it walks the table, so a stream entered
  // here while the session is open is seen (and closed) by that walk.
  MutexLock lock(mu_);
  switch (life_.stage()) {
    case SessionLife::Stage::kClosed:
      return ClosedPipe();
    case SessionLife::Stage::kCarrierReadFailed:
      // The peer can never answer on this stream. A carrier write failure would have failed the
      // CmdOpen write above.
      return life_.cause();
    case SessionLife::Stage::kOpen:
    case SessionLife::Stage::kProtocolFailed:  // the carrier still takes frames
      break;
  }
  streams_[id] = stream;
  return stream;
}

Result<std::shared_ptr<MuxStream>> SessionCore::Accept(std::optional<Clock::time_point> deadline) {
  MutexLock lock(mu_);
  auto ready = [this]() TB_REQUIRES(mu_) { return !backlog_.empty() || !life_.open(); };
  if (!deadline) {
    accept_ready_.Wait(lock, ready);
  } else if (!accept_ready_.WaitUntil(lock, *deadline, ready)) {
    // Nothing changed for the session: the backlog keeps whatever the peer opens later.
    return TimedOut();
  }
  // Streams the peer opened before a reading failure can still be accepted; not after a close.
  if (!life_.closed() && !backlog_.empty()) {
    std::shared_ptr<MuxStream> stream = std::move(backlog_.front());
    backlog_.pop_front();
    loop_may_go_.NotifyOne();
    return stream;
  }
  return life_.cause();
}

// ---- Closing ----

Status SessionCore::Close() {
  {
    MutexLock lock(mu_);
    if (!life_.Close()) return ClosedPipe();
    for (auto& [id, stream] : streams_) stream->MarkClosedBySession();
    accept_ready_.NotifyAll();
    loop_may_go_.NotifyAll();
    closed_cv_.NotifyAll();
  }
  writer_.WakeAll();
  // Ends the receive loop's carrier read and a sender's carrier write.
  return carrier_->Close();
}

void SessionCore::ReleaseStreams() {
  std::unordered_map<uint32_t, std::shared_ptr<MuxStream>> streams;
  std::deque<std::shared_ptr<MuxStream>> backlog;
  {
    MutexLock lock(mu_);
    streams.swap(streams_);
    backlog.swap(backlog_);
  }
  // Destroyed here, outside the lock: a stream's destructor may free this session.
}

void SessionCore::RemoveStream(uint32_t id, const MuxStream* stream) {
  MutexLock lock(mu_);
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
}

// ---- Receive loop ----

void SessionCore::ReceiveLoop() {
  FrameParser parser(version_);
  // Uninitialised: a carrier read fills only what it returns.
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kReceiveBufferSize);
  std::span<const uint8_t> unparsed;
  uint64_t headers_seen = 0;
  for (;;) {
    // Back-pressure: while the budget is used up no further frame is taken, so the peer's writes
    // stall once what is already read has been parsed.
    if (parser.AtFrameBoundary() && !WaitForBudget()) return;
    const FrameParser::Event event = parser.Next(unparsed);
    if (parser.headers_read() != headers_seen) {
      headers_seen = parser.headers_read();
      frame_seen_.store(true);
    }
    switch (event) {
      case FrameParser::Event::kFrame:
        Dispatch(parser.frame());
        if (life_.closed()) return;
        continue;
      case FrameParser::Event::kProtocolError:
        return EndReading(InvalidProtocol(), /*protocol=*/true);
      case FrameParser::Event::kNeedMore:
        break;
    }
    IoResult r = carrier_->Read(std::span<uint8_t>(buffer.get(), kReceiveBufferSize));
    if (r.n > 0) {
      unparsed = std::span<const uint8_t>(buffer.get(), r.n);
      continue;
    }
    if (r.status.ok()) continue;  // a carrier that returns nothing yet
    // Closing the session closes the carrier: the failure that follows is the close's doing, and the
    // close, recorded first, stays the session's end.
    return EndReading(r.status.IsEof() ? parser.EndOfInput() : r.status, /*protocol=*/false);
  }
}

void SessionCore::Dispatch(FrameParser::Frame& frame) {
  const FrameHeader& header = frame.header;
  switch (header.command) {
    case kCmdOpen:
      HandleOpen(header.stream_id);
      return;
    case kCmdFinish: {
      MutexLock lock(mu_);
      if (auto stream = FindLocked(header.stream_id)) stream->MarkFinishedByPeer();
      return;
    }
    case kCmdData: {
      if (frame.payload.empty()) return;  // length 0: nothing happens
      // Under the lock, so that a stream close, which takes the stream out of the table and then
      // gives back what it holds, cannot miss this chunk.
      MutexLock lock(mu_);
      if (auto stream = FindLocked(header.stream_id)) {
        budget_.Charge(frame.payload.size());
        stream->PushChunk(std::move(frame.payload));
      }
      return;
    }
    default:
      // CmdNoop counted as traffic already. CmdWindowUpdate's 8 bytes were consumed by the parser;
      // without per-stream flow control (version 2, which this program never speaks) they mean
      // nothing.
      return;
  }
}

void SessionCore::HandleOpen(uint32_t id) {
  MutexLock lock(mu_);
  if (streams_.contains(id)) return;
  // A full backlog stops the loop here until an accept makes room; the wait lets go of the lock, so
  // local opens, closes and accepts go on meanwhile. A local open may take the id in that time.
  loop_may_go_.Wait(lock,
                    [this]() TB_REQUIRES(mu_) { return backlog_.size() < kAcceptBacklog || life_.closed(); });
  if (life_.closed() || streams_.contains(id)) return;
  auto stream = std::make_shared<MuxStream>(id, shared_from_this(),
                                            static_cast<size_t>(config_.max_frame_size), ConstructKey());
  streams_[id] = stream;
  backlog_.push_back(std::move(stream));
  accept_ready_.NotifyOne();
}

bool SessionCore::WaitForBudget() {
  if (budget_.HasRoom()) return !life_.closed();
  MutexLock lock(mu_);
  loop_may_go_.Wait(lock, [this] { return budget_.HasRoom() || life_.closed(); });
  return !life_.closed();
}

void SessionCore::ReturnBudget(size_t bytes, size_t chunks_ended) {
  if (!budget_.Refund(bytes, chunks_ended)) return;
  // Taking the lock orders this wake-up after the loop's test of the budget, so it is not lost.
  { MutexLock lock(mu_); }
  loop_may_go_.NotifyOne();
}

std::shared_ptr<MuxStream> SessionCore::FindLocked(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void SessionCore::EndReading(Status why, bool protocol) {
  MutexLock lock(mu_);
  if (protocol ? life_.ProtocolFailed() : life_.CarrierReadFailed(std::move(why))) WakeAllReadersLocked();
}

void SessionCore::WakeAllReadersLocked() {
  accept_ready_.NotifyAll();
  for (auto& [id, stream] : streams_) stream->WakeReader();
}

// ---- Keep-alive timer ----

void SessionCore::KeepAliveLoop() {
  // The schedule starts with the session, not with this thread, which may start later.
  const auto interval = std::chrono::duration_cast<Clock::duration>(config_.keep_alive_interval);
  const auto timeout = std::chrono::duration_cast<Clock::duration>(config_.keep_alive_timeout);
  Clock::time_point next_ping = start_ + interval;
  Clock::time_point next_check = start_ + timeout;
  for (;;) {
    {
      MutexLock lock(mu_);
      while (!life_.closed() && ClockNow() < std::min(next_ping, next_check)) {
        (void)closed_cv_.WaitUntil(lock, RealWakeUp(std::min(next_ping, next_check)));
      }
      if (life_.closed()) return;
    }
    const Clock::time_point now = ClockNow();
    if (next_check <= now) {
      Advance(next_check, timeout, now);
      // Tested and cleared together: a header read after this counts for the next period. While the
      // budget is used up the session itself has stopped reading, so silence is not the peer's.
      if (!frame_seen_.exchange(false) && budget_.HasRoom()) {
        (void)Close();
        return;
      }
    }
    if (next_ping <= now) {
      Advance(next_ping, interval, now);
      // Waits until the next ping at the latest; the outcome does not matter here (a dead carrier
      // shows up as a read failure and then as silence for the liveness check).
      (void)SendFrame(kCmdNoop, 0, {}, 0, RealTime(next_ping));
    }
  }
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

// ---- Test hooks ----

void SessionCore::SetIdCounterForTesting(uint32_t counter) {
  MutexLock lock(mu_);
  id_counter_ = counter;
}

}  // namespace tb::mux::internal
