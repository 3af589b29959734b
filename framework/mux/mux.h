// The multiplexed session: many independent, ordered, duplex byte streams over one carrier byte
// stream (the TLS connection in the program), in frames with an 8-byte header (FORMAT.md).
//
// Threads. A session runs two threads of its own from creation until it is closed, and every frame
// is written by the thread that sends it:
//
//   thread                      reads the carrier   writes the carrier         waits on
//   receive loop                yes, alone          never                      the carrier's Read; the
//                                                                              receive budget; room in
//                                                                              the accept backlog
//   keep-alive timer            no                  CmdNoop, by the next tick  the next tick; the carrier
//                                                                              (as any sender)
//   a stream's writer/closer,   no                  its own frames             the carrier, in priority
//   an opener                                                                  order, up to its deadline
//   a stream's reader, an       no                  never                      its stream's data (or the
//   acceptor                                                                   backlog), a close, a
//                                                                              failure, its deadline
//
// Senders take the carrier one at a time, one whole frame per carrier Write: fewest data frames sent
// first (control frames count as none), then first come. A frame with a deadline (a stream's write
// deadline, kControlWriteTimeout for CmdOpen and CmdFinish, the next tick for keep-alive) never holds
// its sender past it: the wait for the carrier is timed, and the carrier write runs under the
// carrier's write deadline, set for that write alone. A carrier write that fails or runs out of time
// may have left part of a frame behind (a TLS carrier may even send it ahead of the next write), so
// it poisons the carrier: the session records it as its carrier write failure and writes nothing
// more, every sender waiting or coming later gets that failure, while reading goes on. Without
// keep-alive (MuxConfig::keep_alive_disabled) there is no timer thread. Every public operation below
// may be called from any thread; operations on different streams, a read and a write on the same
// stream, opening and accepting may all run at the same time.
//
// Carrier contract. The carrier is any reliable, ordered byte stream (tb::ByteStream). The session
// calls Read from its receive loop only, and Write from one sender at a time (a Read and a Write may
// overlap). SetWriteDeadline must bound a blocked Write. Close may be called from any thread, also
// while a Read or Write is blocked, more than once, and concurrently with a Close by the carrier's
// other owner; it must make a blocked Read and a blocked Write return with a failure soon. The
// session shares ownership of the carrier: whoever else holds it may close it at any time (the
// program ends its run that way), which ends the reading with a read failure.
//
// Errors are values with exact texts, passed up unchanged:
//   "io: read/write on closed pipe"  the session (or, for a waiting read, the stream) was closed
//   "EOF"                            the carrier ended between frames, or a stream's data ended
//   "unexpected EOF"                 the carrier ended inside a frame
//   "invalid protocol"               the peer sent a wrong version byte or an unknown command
//   "stream id overflows, should start a new connection"
//   "timeout"                        a frame was not written by its deadline (SetWriteDeadline, and
//                                    kControlWriteTimeout for CmdOpen and CmdFinish)
//   the carrier's own texts for its other read and write failures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_stream.h"
#include "base/deadline.h"
#include "base/mutex.h"
#include "base/status.h"
#include "framework/mux/config.h"
#include "framework/mux/frame.h"
#include "framework/mux/life.h"
#include "platform/thread.h"

namespace tb::mux {

namespace internal {
class SessionCore;
struct ConstructKey;
}  // namespace internal

class MuxSessionTestPeer;

// One stream of a session. Handed out by OpenOutgoingStream and AcceptIncomingStream; stays usable
// (reads drain what was received, everything else fails) after its session closes or is destroyed.
class MuxStream final : public ByteStream {
 public:
  // Only the session creates streams (the key type is internal).
  MuxStream(uint32_t id, std::shared_ptr<internal::SessionCore> session, size_t max_frame_size,
            const internal::ConstructKey& key);
  // A stream is shared by its session's table and its users through shared_ptr; a copy would be a
  // second receive queue for the same id.
  MuxStream(const MuxStream&) = delete;
  MuxStream& operator=(const MuxStream&) = delete;
  ~MuxStream() override = default;

  // The stream id: odd for streams that a client session opened, as chosen by the peer otherwise.
  uint32_t id() const { return id_; }

  // Returns the bytes of at most one received frame (the rest of the oldest partly read one first).
  // Blocks until data arrives. An empty buf returns 0 at once. Failures, with 0 bytes:
  //   "EOF"  the peer finished the stream and everything was read, or the stream was closed
  //          before this call and nothing is buffered;
  //   "io: read/write on closed pipe"  the stream or session was closed while this call waited;
  //   "invalid protocol", or the carrier's read failure ("EOF", "unexpected EOF", ...).
  //   "timeout"  the read deadline (SetReadDeadline) passed with nothing to return.
  // Data received before a failure or close stays readable.
  IoResult Read(std::span<uint8_t> buf) override TB_EXCLUDES(mu_);

  // Sends data as CmdData frames of at most the configured maximum frame size, in order, each
  // waited for. n is the payload bytes that reached the carrier. Fails with "io: read/write on
  // closed pipe" when the stream or session is closed (tested before the first frame), with the
  // carrier's write failure, or with "timeout" once the write deadline (SetWriteDeadline) passed. An empty
  // write sends nothing. A stream the peer finished can still be written. One writer per stream at a time
  // keeps the stream's bytes in order.
  IoResult Write(std::span<const uint8_t> data) override;

  // First call: marks the stream closed, sends CmdFinish and returns that write's outcome; a read
  // waiting on the stream returns "io: read/write on closed pipe" and bytes still buffered are
  // dropped. Later calls, or a call after the session closed the stream, send nothing and return
  // "io: read/write on closed pipe". The CmdFinish write waits at most until the write deadline or
  // kControlWriteTimeout, whichever comes first ("timeout"). Call it after this stream's writes ended.
  Status Close() override;

  // Bounds every frame that a later Write or Close hands to the session: a frame not written when
  // `deadline` passes fails the call with "timeout" (a Write may have sent earlier frames). A frame
  // still waiting for the carrier is dropped; one whose carrier write the deadline cuts poisons the
  // carrier: the session records it as its carrier write failure. Without it only the session's
  // own limit on control frames applies (kControlWriteTimeout, session_core.h) and data frames wait as
  // long as the carrier does. Any thread.
  void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;

  // Bounds the reads that wait from now on: a Read that finds nothing to return when `deadline` passes
  // fails with "timeout" (kind kTimeout) and the stream stays as it was. Any thread.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;

 private:
  friend class internal::SessionCore;

  // Called by the receive loop under the session's lock.
  void PushChunk(std::vector<uint8_t> payload) TB_EXCLUDES(mu_);
  void MarkFinishedByPeer() TB_EXCLUDES(mu_);
  // Called by the session, under its lock, when it closes.
  void MarkClosedBySession() TB_EXCLUDES(mu_);
  // Wakes a waiting read so that it looks again at what it waits for: called by the session, under
  // its lock, when its reading ends, and by SetReadDeadline.
  void WakeReader() TB_EXCLUDES(mu_);

  // Constant after construction.
  const uint32_t id_;
  const std::shared_ptr<internal::SessionCore> session_;
  const size_t max_frame_size_;

  Mutex mu_;          // the receive queue and the stream's life
  CondVar readable_;  // data, finish, close, a failure, a new deadline
  std::deque<std::vector<uint8_t>> chunks_ TB_GUARDED_BY(mu_);  // received payloads, one per frame
  size_t front_offset_ TB_GUARDED_BY(mu_) = 0;                  // bytes of chunks_.front() already read
  internal::StreamLife life_ TB_GUARDED_BY(mu_);

  // CmdData frames handed to the send path: the priority of the next one. Wraps at 32 bits.
  std::atomic<uint32_t> data_frames_{0};
  AtomicDeadline write_deadline_;
  AtomicDeadline read_deadline_;  // a change wakes a waiting read, which then waits for the new one
};

// One multiplexed session over one carrier. Create it with NewClientSession or NewServerSession.
class MuxSession {
 public:
  MuxSession(std::shared_ptr<internal::SessionCore> core, const internal::ConstructKey& key);
  // The session owns two threads (the receive loop and the keep-alive timer); there is one owner,
  // shared through shared_ptr.
  MuxSession(const MuxSession&) = delete;
  MuxSession& operator=(const MuxSession&) = delete;
  // Closes the session as CloseSession does (closing the carrier) unless it is already closed, then
  // joins its threads. Streams still held by callers stay valid but are closed.
  // REQUIRES: no call on this session is still running (streams may still be in use).
  ~MuxSession();

  // Allocates the next stream id (3, 5, 7, ... on a client; 2, 4, ... on the accepting side), sends
  // CmdOpen for it and waits until that frame is written. Errors: "io: read/write on closed pipe";
  // "stream id overflows, should start a new connection" (for this and every later call once the
  // ids wrap); the carrier's write failure; "timeout" when the CmdOpen frame is not written within
  // kControlWriteTimeout; a recorded carrier read failure.
  Result<std::shared_ptr<MuxStream>> OpenOutgoingStream();

  // Returns the oldest peer-opened stream not yet accepted, waiting until one arrives or, when a
  // deadline is given, until it passes (a stream already waiting is returned even then). Errors: "io:
  // read/write on closed pipe", "invalid protocol", the carrier's read failure; "timeout" (kind kTimeout)
  // when the deadline passes first, which leaves the session as it was (a stream the peer opens later can
  // still be accepted). A carrier write failure does not end the wait. Any thread.
  Result<std::shared_ptr<MuxStream>> AcceptIncomingStream(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // First call: marks the session and every stream closed without sending anything, closes the
  // carrier and returns the carrier's Close result. Later calls, or a call after the liveness check
  // closed the session: "io: read/write on closed pipe". Data already received stays readable.
  Status CloseSession();

  // True once the session was closed, by CloseSession, by the liveness check or by destruction.
  bool IsClosed() const;

  // Starts the receive loop, then the keep-alive timer. On a failed start returns its error
  // ("start thread mux receive loop: ..." or "start thread mux keep-alive: ..."); the destructor then
  // closes the session and joins the one that started. Called once, by the factory (hence the key).
  Status StartThreads(const internal::ConstructKey& key);

 private:
  friend class MuxSessionTestPeer;

  std::shared_ptr<internal::SessionCore> core_;
  platform::Thread receive_thread_;     // the receive loop
  platform::Thread keep_alive_thread_;  // the keep-alive timer and liveness check; none without keep-alive
};

// A client-role session (the launcher's side): stream ids 3, 5, 7, ... config nullptr means
// DefaultConfig(). Checks the configuration (its texts are those of VerifyConfig), then starts
// the receive loop (and the keep-alive timer) at once. Sends nothing. When a thread cannot start,
// returns its error ("start thread mux receive loop: <reason>", "start thread mux keep-alive:
// <reason>") after closing the carrier and joining the thread that did start: no session is made.
Result<std::shared_ptr<MuxSession>> NewClientSession(std::shared_ptr<ByteStream> carrier,
                                                     const MuxConfig* config = nullptr);

// An accepting-side session (the host service's side, used by its simulator and by tests): stream
// ids 2, 4, 6, ... Otherwise as NewClientSession.
Result<std::shared_ptr<MuxSession>> NewServerSession(std::shared_ptr<ByteStream> carrier,
                                                     const MuxConfig* config = nullptr);

}  // namespace tb::mux
