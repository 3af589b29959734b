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
#include "platform/thread.h"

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

// The client of one stream. Its reply reader, a thread of its own, reads the stream for the client's
// whole life: each reply finishes the call filed under its sequence number and wakes that call's
// waiter; a reply that nobody waits for (never sent, or abandoned) is read and dropped, so replies
// never pile up unread on the stream. When reading fails (the stream ends or fails, or a reply
// cannot be decoded), when a request is cut part way (its write failed or ran out of time) or when
// the client is destroyed, the client shuts down for good with that first cause: every call still
// waiting fails with it, later calls fail at once with "connection is shut down". The client never
// closes the stream; whoever owns the stream ends it, and the reply reader notices.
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
  // shut down" after the client shut down; "codec: cannot encode an absent value" for an absent
  // argument, refused before anything is written (the client stays usable); the encoder's or the
  // stream's failure when the request cannot be written whole (part of it may be on the stream, so
  // the client shuts down with that failure); the peer's "Error" text; "reading body <decoder text>"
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

  // Waits until `call` (started on this client) has finished or `deadline` passes (std::nullopt: no
  // limit); true when it finished. A call still unfinished at the deadline stays filed: wait again,
  // or Abandon it. Thread-safe; any number of threads may wait, each for its own call.
  bool Wait(const std::shared_ptr<PendingCall>& call,
            std::optional<std::chrono::steady_clock::time_point> deadline) TB_EXCLUDES(state_mu_);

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

  // Waits until the client has shut down, at most `timeout`; true if it has.
  bool WaitShutDown(std::chrono::steady_clock::duration timeout) TB_EXCLUDES(state_mu_);

 private:
  friend Result<std::shared_ptr<CallClient>> NewCallClient(std::shared_ptr<ByteStream> stream);
  explicit CallClient(std::shared_ptr<ByteStream> stream);

  // The reply reader: reads replies until reading fails or the client is destroyed.
  void ReadReplies() TB_EXCLUDES(request_mu_, state_mu_);
  // Reads one reply pair and finishes its call, if still filed. False once reading failed (the
  // client has then shut down).
  bool ReadOneReply() TB_EXCLUDES(request_mu_, state_mu_);
  // Ends the client's life with `cause` unless it has ended already (the first cause stays): fails
  // every waiting call with it and refuses later calls. The only place the life changes.
  void ShutDown(Status cause) TB_EXCLUDES(request_mu_, state_mu_);
  void ShutDownLocked(Status cause) TB_REQUIRES(request_mu_) TB_EXCLUDES(state_mu_);
  // Marks the call finished and wakes its waiter.
  void Finish(const std::shared_ptr<PendingCall>& call) TB_REQUIRES(state_mu_);

  const std::shared_ptr<ByteStream> stream_;

  // Request lock: one request (header, argument, flush) at a time. Taken before state_mu_.
  Mutex request_mu_ TB_ACQUIRED_BEFORE(state_mu_);
  codec::BufferedWriter writer_ TB_GUARDED_BY(request_mu_);
  codec::ValueEncoder encoder_ TB_GUARDED_BY(request_mu_);

  // The client's life: running until its first cause of ending, then shut down for good with it.
  enum class Life { kRunning, kShutDown };

  // State lock: the sequence counter, the pending-call table, the life and its cause.
  Mutex state_mu_;
  uint64_t next_seq_ TB_GUARDED_BY(state_mu_) = 0;
  std::map<uint64_t, std::shared_ptr<PendingCall>> pending_ TB_GUARDED_BY(state_mu_);
  Life life_ TB_GUARDED_BY(state_mu_) = Life::kRunning;
  Status cause_ TB_GUARDED_BY(state_mu_);  // why the life ended; ok while running
  // Signalled when a call finishes or the client shuts down.
  CondVar changed_;

  // Used by the reply reader alone.
  codec::ValueDecoder decoder_;
  platform::Thread reader_;
};

// A client on `stream` (a multiplexed stream in the program; any byte stream works), with its reply
// reader started. The stream must support one reader and one writer at a time (the client serialises
// each). Destroying the client ends its reply reader through the stream's SetReadDeadline, so a
// client over a stream that ignores it must outlive the stream's end. Error: the reply reader could
// not start ("start thread rpc reply reader: <reason>"); no client is made and nothing was sent.
Result<std::shared_ptr<CallClient>> NewCallClient(std::shared_ptr<ByteStream> stream);

}  // namespace tb::framing
