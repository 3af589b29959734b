// The lives of a session and of a stream, each one value that moves only forward: every query (is it
// closed, may it open, what does a waiting read get) asks that value, and each change happens in one
// method. Not part of the module's interface: include framework/mux/mux.h instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tb::mux::internal {

inline constexpr std::string_view kClosedPipeText = "io: read/write on closed pipe";
inline constexpr std::string_view kInvalidProtocolText = "invalid protocol";

inline Status ClosedPipe() { return Status::Closed(std::string(kClosedPipeText)); }
inline Status InvalidProtocol() { return Status::Error(std::string(kInvalidProtocolText)); }

// A session's life: open; then, when its reading ends, failed by the carrier or by the peer's
// protocol; then closed (by CloseSession, the liveness check or destruction), with or without a
// failure before. A carrier write failure is not part of it: it stops the writer (CarrierWriter),
// not the session. The first end is kept as the cause: the reading's failure, or the close.
//
// Threads: the stage and the cause may be read from any thread without a lock (a stream reads them
// under its own lock, which cannot take the session's). They change only under the session's lock
// (SessionCore::mu_), one change at a time, so that a change and the walk over the streams that
// follows it are one step.
class SessionLife {
 public:
  enum class Stage : uint8_t {
    kOpen,
    kCarrierReadFailed,  // the carrier's read failed or ended ("EOF", "unexpected EOF", its own text)
    kProtocolFailed,     // the peer broke the frame grammar ("invalid protocol")
    kClosed,             // nothing runs any more; the cause is the failure before it or the close
  };

  SessionLife() = default;
  SessionLife(const SessionLife&) = delete;  // one per session, read through its owner
  SessionLife& operator=(const SessionLife&) = delete;

  // The reading ended with the carrier's failure `why`. True when this changed the stage (the
  // session was open); a close or an earlier failure stays.
  bool CarrierReadFailed(Status why) { return Leave(Stage::kCarrierReadFailed, std::move(why)); }
  // The reading ended with "invalid protocol". True when this changed the stage.
  bool ProtocolFailed() { return Leave(Stage::kProtocolFailed, InvalidProtocol()); }
  // Closes the session, keeping an earlier failure as the cause. True when this call closed it.
  bool Close() {
    if (stage() == Stage::kClosed) return false;
    if (stage() == Stage::kOpen) cause_ = ClosedPipe();
    stage_.store(Stage::kClosed, std::memory_order_release);
    return true;
  }

  Stage stage() const { return stage_.load(std::memory_order_acquire); }
  bool open() const { return stage() == Stage::kOpen; }
  bool closed() const { return stage() == Stage::kClosed; }
  // The first end: the reading's failure, or "io: read/write on closed pipe"; success while open.
  Status cause() const { return open() ? Status::Ok() : cause_; }

 private:
  bool Leave(Stage to, Status why) {
    if (stage() != Stage::kOpen) return false;
    cause_ = std::move(why);
    stage_.store(to, std::memory_order_release);
    return true;
  }

  // Written once, when the stage leaves kOpen and before it is stored; constant from then on, so a
  // reader that saw the stage move may read it without a lock.
  Status cause_;
  std::atomic<Stage> stage_{Stage::kOpen};
};

// A stream's life: open; finished by the peer (its CmdFinish arrived: reads drain what is queued,
// then "EOF", and writes still go); closed, by its own Close or by the session's. The cause of the
// close is what a read that was waiting on the stream gets. Guarded by the stream's lock.
class StreamLife {
 public:
  enum class Stage : uint8_t { kOpen, kFinishedByPeer, kClosed };

  // The peer's CmdFinish: true when the stream was open (a closed stream stays closed).
  bool FinishByPeer() {
    if (stage_ != Stage::kOpen) return false;
    stage_ = Stage::kFinishedByPeer;
    return true;
  }
  // Closes the stream. A waiting read then gets "EOF" when the peer had finished it (that end came
  // first), else the session's reading failure `session_cause` when there was one (closing the
  // session closes the carrier, so a failure seen after the close must not mask it), else "io:
  // read/write on closed pipe". True when this call closed it.
  bool Close(const Status& session_cause) {
    if (stage_ == Stage::kClosed) return false;
    if (stage_ == Stage::kFinishedByPeer) {
      cause_ = Status::Eof();
    } else {
      cause_ = session_cause.ok() ? ClosedPipe() : session_cause;
    }
    stage_ = Stage::kClosed;
    return true;
  }

  Stage stage() const { return stage_; }
  bool closed() const { return stage_ == Stage::kClosed; }
  // What a read that finds nothing queued gets, given the session's cause: "EOF" once the peer
  // finished the stream, the close's cause once closed, else the session's (success: keep waiting).
  Status ReadEnd(const Status& session_cause) const {
    switch (stage_) {
      case Stage::kOpen:
        return session_cause;
      case Stage::kFinishedByPeer:
        return Status::Eof();
      case Stage::kClosed:
        return cause_;
    }
    return session_cause;
  }

 private:
  Stage stage_ = Stage::kOpen;
  Status cause_;  // set when closed
};

}  // namespace tb::mux::internal
