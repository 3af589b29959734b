// The calling side of the RPC framing: calls go out on one stream as a request header and the
// argument; replies come back as a reply header and the result, matched to their calls by sequence
// number. Several calls may be outstanding at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/mutex.h"
#include "base/status.h"
#include "framework/rpc/codec/buffered_io.h"
#include "framework/rpc/codec/decoder.h"
#include "framework/rpc/codec/encoder.h"
#include "framework/rpc/codec/value.h"

namespace tb::framing {

// Texts the client produces itself.
inline constexpr std::string_view kShutDownText = "connection is shut down";
inline constexpr std::string_view kReadingErrorBodyText = "reading error body: ";
inline constexpr std::string_view kReadingBodyText = "reading body ";
// A call whose deadline passed: Call with a timeout, a request write or a reply read cut by a deadline.
inline constexpr std::string_view kCallTimedOutText = "rpc: call timed out";

// One outgoing call. The client fills `error` (and the reply destination) before it marks the call
// finished; whoever sees it finished (CallClient::Wait) may then read them. Until then they belong to
// the client.
struct PendingCall {
  std::string method;
  uint64_t seq = 0;
  Status error;                       // none, the peer's "Error" text, or the client's own failure
  codec::Dest reply;                  // where the result goes (none: dropped)
  std::shared_ptr<void> reply_owner;  // keeps the destination alive as long as the call is filed
  // Set once `error` and the reply are final (release; read with acquire).
  std::atomic<bool> finished{false};
  bool done() const { return finished.load(std::memory_order_acquire); }
};

// The client of one stream. It has no thread of its own: replies are read by the callers that wait
// for them (Wait, Call, WaitShutDown). One waiting caller at a time holds the reader role; it reads
// replies one by one, bounded by its own deadline (the stream's SetReadDeadline), and finishes
// whichever call each reply belongs to, waking that call's waiter. When its own call has finished or
// its deadline has passed it lets go of the role, and another waiting caller, if any, takes it over.
// A reply nobody waits for stays unread until some caller waits, so a peer is never read faster than
// this side asks for replies.
// When reading fails (the stream ends or fails, a reply cannot be decoded, or a deadline passes in
// the middle of a reply, which leaves the stream at an unknown place) the client shuts down for good:
// every call still waiting fails, later calls fail at once with "connection is shut down". A deadline
// that passes while nothing of a reply has arrived loses nothing: the client stays usable. The client
// never closes the stream; whoever owns the stream ends it, and the next read notices.
class CallClient {
 public:
  CallClient(const CallClient&) = delete;  // owns the stream direction's encoder and decoder
  CallClient& operator=(const CallClient&) = delete;
  ~CallClient();

  // Sends a call and returns its PendingCall at once; wait for it with Wait. The argument is encoded
  // before StartCall returns, so it need not outlive the call; the reply destination must stay valid
  // until the call has finished, or for as long as it is filed if the caller stops waiting: pass its
  // owner as `reply_owner` (the typed overload below does this). A caller that stops waiting (a
  // timeout) may Abandon the call; if it does not, the call stays filed and when its reply is read it
  // is decoded into the destination and finished like any other.
  // A call that fails before it is sent comes back finished. Errors, set on the call: "connection is
  // shut down" after the client shut down; the encoder's or the stream's failure when the request
  // cannot be sent (the client stays usable); the peer's "Error" text; "reading body <decoder text>"
  // when the result cannot be decoded into the destination (which also shuts the client down); on
  // shutdown "unexpected EOF" when the stream ended, "rpc: call timed out" when a deadline cut a
  // request or a reply part way, else the stream's or decoder's own failure.
  // Thread-safe: any number of threads may start calls; requests reach the stream whole, one after
  // another, with sequence numbers 0, 1, 2, ... in stream order.
  // With `write_deadline`, writing the request is bounded (the stream's SetWriteDeadline): a request
  // not written when it passes fails with "rpc: call timed out", and since part of it may be on the
  // stream, which no further request can then follow, the client shuts down with that text.
  std::shared_ptr<PendingCall> StartCall(
      std::string method, const codec::Value& argument, codec::Dest reply, std::shared_ptr<void> reply_owner,
      std::optional<std::chrono::steady_clock::time_point> write_deadline = std::nullopt)
      TB_EXCLUDES(request_mu_, state_mu_);

  // The same, with the reply kept in `reply`, which the call holds until it is finished.
  template <typename Reply>
  std::shared_ptr<PendingCall> StartCall(
      std::string method, const codec::Value& argument, std::shared_ptr<Reply> reply,
      std::optional<std::chrono::steady_clock::time_point> write_deadline = std::nullopt) {
    codec::Dest dest(reply.get());
    return StartCall(std::move(method), argument, dest, std::move(reply), write_deadline);
  }

  // Waits until `call` (started on this client) has finished, reading replies meanwhile whenever no
  // other caller is, or until `deadline` passes (std::nullopt: no limit); true when it finished. A call
  // still unfinished at the deadline stays filed: wait again, or Abandon it.
  // Thread-safe; any number of threads may wait, each for its own call.
  bool Wait(const std::shared_ptr<PendingCall>& call,
            std::optional<std::chrono::steady_clock::time_point> deadline)
      TB_EXCLUDES(request_mu_, state_mu_);

  // A whole call: starts it, waits for it (at most `timeout` when given, writing the request included)
  // and stores the result into *out when the call succeeded. Returns the call's error, or "rpc: call
  // timed out". A call that timed out is taken off the pending table (Abandon), so its reply, if it
  // still comes, is read and dropped; one whose request write timed out shut the client down.
  template <typename Reply>
  Status Call(std::string method, const codec::Value& argument, Reply* out,
              std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    auto reply = std::make_shared<Reply>();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    auto call = StartCall(std::move(method), argument, reply, deadline);
    if (!Wait(call, deadline)) {
      Abandon(call);
      return Status::Timeout(std::string(kCallTimedOutText));
    }
    if (call->error.ok()) *out = std::move(*reply);
    return call->error;
  }

  // Takes a call that nobody waits for any more off the pending table. True when it was still filed:
  // it will then never finish, and its reply, if it comes, is read and dropped. False when a reader
  // already took it (it is finishing or finished) or it was never filed. Thread-safe.
  bool Abandon(const std::shared_ptr<PendingCall>& call) TB_EXCLUDES(state_mu_);

  // Waits until the client has shut down, reading replies meanwhile whenever no other caller is (so
  // the stream's end is noticed), at most `timeout`; true if it has.
  bool WaitShutDown(std::chrono::steady_clock::duration timeout) TB_EXCLUDES(request_mu_, state_mu_);

 private:
  friend std::shared_ptr<CallClient> NewCallClient(std::shared_ptr<ByteStream> stream);
  explicit CallClient(std::shared_ptr<ByteStream> stream);

  // What reading one reply came to.
  enum class ReadOutcome {
    kReply,     // a reply was read (and its call, if still filed, finished)
    kTimedOut,  // the deadline passed before any of a reply arrived: nothing lost
    kEnded,     // reading failed and the client has shut down
  };

  // Waits until `finished()` (evaluated under state_mu_) is true or `deadline` passes, taking the
  // reader role whenever it is free.
  template <typename Finished>
  bool Await(Finished finished, std::optional<std::chrono::steady_clock::time_point> deadline)
      TB_EXCLUDES(request_mu_, state_mu_);
  // Reads one reply pair. Only the reader-role holder calls it.
  ReadOutcome ReadOneReply(std::optional<std::chrono::steady_clock::time_point> deadline)
      TB_EXCLUDES(request_mu_, state_mu_);
  void ShutDown(Status err) TB_EXCLUDES(request_mu_, state_mu_);
  void ShutDownLocked(const Status& err) TB_REQUIRES(request_mu_) TB_EXCLUDES(state_mu_);
  // Marks the call finished and wakes its waiter.
  void Finish(const std::shared_ptr<PendingCall>& call) TB_REQUIRES(state_mu_);

  const std::shared_ptr<ByteStream> stream_;

  // Request lock: one request (header, argument, flush) at a time. Taken before state_mu_.
  Mutex request_mu_ TB_ACQUIRED_BEFORE(state_mu_);
  codec::BufferedWriter writer_ TB_GUARDED_BY(request_mu_);
  codec::ValueEncoder encoder_ TB_GUARDED_BY(request_mu_);

  // State lock: the sequence counter, the pending-call table, the shut-down flag, the reader role.
  Mutex state_mu_;
  uint64_t next_seq_ TB_GUARDED_BY(state_mu_) = 0;
  std::map<uint64_t, std::shared_ptr<PendingCall>> pending_ TB_GUARDED_BY(state_mu_);
  bool shut_down_ TB_GUARDED_BY(state_mu_) = false;
  bool reading_ TB_GUARDED_BY(state_mu_) = false;  // a caller holds the reader role
  // Signalled when a call finishes, the reader role is let go, or the client shuts down.
  CondVar changed_;

  // Used only by the caller that holds the reader role (reading_), one at a time; the role, not a
  // lock, serialises it, so the analysis cannot check it.
  codec::ValueDecoder decoder_;
};

// A client on `stream` (a multiplexed stream in the program; any byte stream works). The stream must
// support one reader and one writer at a time (the client serialises each), and should honour
// SetReadDeadline: a stream that ignores it makes a waiting caller wait for a reply past its deadline.
std::shared_ptr<CallClient> NewCallClient(std::shared_ptr<ByteStream> stream);

}  // namespace tb::framing
