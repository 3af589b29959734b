// The calling side of the RPC framing: calls go out on one stream as a request header and the
// argument; replies come back as a reply header and the result, matched to their calls by sequence
// number. Several calls may be outstanding at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/byte_stream.h"
#include "common/base/status.h"
#include "framework/rpc/codec/buffered_io.h"
#include "framework/rpc/codec/decoder.h"
#include "framework/rpc/codec/encoder.h"
#include "framework/rpc/codec/value.h"

namespace tb::framing {

// Texts the client produces itself.
inline constexpr std::string_view kShutDownText = "connection is shut down";
inline constexpr std::string_view kReadingErrorBodyText = "reading error body: ";
inline constexpr std::string_view kReadingBodyText = "reading body ";
// A call whose deadline passed: Call with a timeout, or StartCall whose request write ran out of time.
inline constexpr std::string_view kCallTimedOutText = "rpc: call timed out";

class CompletionQueue;

// One outgoing call. The client fills `error` (and the reply destination) before it announces the
// call on `done`; whoever takes the call from the queue may then read them. Until then they belong to
// the client.
struct PendingCall {
  std::string method;
  uint64_t seq = 0;
  Status error;                           // none, the peer's "Error" text, or the client's own failure
  codec::Dest reply;                      // where the result goes (none: dropped)
  std::shared_ptr<void> reply_owner;      // keeps the destination alive as long as the call is filed
  std::shared_ptr<CompletionQueue> done;  // where the finished call is announced
};

// A queue of finished calls with a fixed capacity. Announcing never waits: when the queue is full,
// the announcement is dropped and nobody is told. Thread-safe.
class CompletionQueue {
 public:
  explicit CompletionQueue(size_t capacity = 1) : capacity_(capacity) {}
  CompletionQueue(const CompletionQueue&) = delete;  // shared by reference between caller and client
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  // Puts the call in without waiting; false when the queue was full and the call was dropped.
  bool TryPut(std::shared_ptr<PendingCall> call);
  // Takes the oldest finished call, waiting as long as it takes.
  std::shared_ptr<PendingCall> Wait();
  // As Wait, but gives up after `timeout` and returns null.
  std::shared_ptr<PendingCall> WaitFor(std::chrono::steady_clock::duration timeout);

 private:
  const size_t capacity_;
  std::mutex mu_;                           // guards calls_
  std::condition_variable call_available_;  // signalled when calls_ becomes non-empty
  std::deque<std::shared_ptr<PendingCall>> calls_;
};

// The client of one stream. Created by NewCallClient, which starts its reply reader: a thread that
// reads replies until the stream fails or ends, then shuts the client down for good (every call
// still waiting fails, later calls fail at once with "connection is shut down"). The client never
// closes the stream; whoever owns the stream ends it, and that ends the reader. The reader holds the
// client alive until then, so dropping the last handle never blocks.
class CallClient : public std::enable_shared_from_this<CallClient> {
 public:
  CallClient(const CallClient&) = delete;  // owns the stream direction's encoder and decoder
  CallClient& operator=(const CallClient&) = delete;
  ~CallClient();

  // Sends a call and returns its PendingCall at once; the call completes later by being announced on
  // `done` (which must have room for it, or the announcement is lost). The argument is encoded before
  // StartCall returns, so it need not outlive the call; the reply destination must stay valid until
  // the call is announced, or for as long as it is filed if the caller stops waiting: pass its owner
  // as `reply_owner` (the typed overload below does this). A caller that stops waiting (a timeout)
  // may Abandon the call; if it does not, the call stays filed, and when its reply comes it is decoded
  // into the destination and announced on `done` like any other (dropped if `done` is full); a queue
  // reused for a later call may therefore receive the late call, so compare the PendingCall taken from
  // the queue with the one StartCall returned, or use a fresh queue per call.
  // Errors, set on the call and announced: "connection is shut down" after the client shut down; the
  // encoder's or the stream's failure when the request cannot be sent (the client stays usable); the
  // peer's "Error" text; "reading body <decoder text>" when the result cannot be decoded into the
  // destination (which also shuts the client down); on shutdown "unexpected EOF" when the stream
  // ended, else the stream's or decoder's own failure.
  // Thread-safe: any number of threads may start calls; requests reach the stream whole, one after
  // another, with sequence numbers 0, 1, 2, ... in stream order.
  // With `write_deadline`, writing the request is bounded (the stream's SetWriteDeadline): a request
  // not written when it passes fails with "rpc: call timed out", and since part of it may be on the
  // stream, which no further request can then follow, the client shuts down with that text (every
  // waiting call fails, later calls fail with "connection is shut down").
  std::shared_ptr<PendingCall> StartCall(
      std::string method, const codec::Value& argument, codec::Dest reply, std::shared_ptr<void> reply_owner,
      std::shared_ptr<CompletionQueue> done,
      std::optional<std::chrono::steady_clock::time_point> write_deadline = std::nullopt);

  // The same, with the reply kept in `reply`, which the call holds until it is finished.
  template <typename Reply>
  std::shared_ptr<PendingCall> StartCall(
      std::string method, const codec::Value& argument, std::shared_ptr<Reply> reply,
      std::shared_ptr<CompletionQueue> done,
      std::optional<std::chrono::steady_clock::time_point> write_deadline = std::nullopt) {
    codec::Dest dest(reply.get());
    return StartCall(std::move(method), argument, dest, std::move(reply), std::move(done), write_deadline);
  }

  // A whole call: starts it, waits for it (at most `timeout` when given, writing the request included)
  // and stores the result into *out when the call succeeded. Returns the call's error, or "rpc: call
  // timed out". A call that timed out is taken off the pending table (Abandon), so its reply, if it
  // still comes, is read and dropped; one whose request write timed out shut the client down.
  template <typename Reply>
  Status Call(std::string method, const codec::Value& argument, Reply* out,
              std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    auto reply = std::make_shared<Reply>();
    auto done = std::make_shared<CompletionQueue>(1);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    auto call = StartCall(std::move(method), argument, reply, done, deadline);
    std::shared_ptr<PendingCall> finished;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      finished = done->WaitFor(left > std::chrono::steady_clock::duration::zero()
                                   ? left
                                   : std::chrono::steady_clock::duration::zero());
    } else {
      finished = done->Wait();
    }
    if (finished == nullptr) {
      Abandon(call);
      return Status::Timeout(std::string(kCallTimedOutText));
    }
    if (finished->error.ok()) *out = std::move(*reply);
    return finished->error;
  }

  // Takes a call that nobody waits for any more off the pending table. True when it was still filed:
  // it will then never be announced, and its reply, if it comes, is read and dropped. False when the
  // reply reader already took it (it is being or has been announced) or it was never filed.
  // Thread-safe.
  bool Abandon(const std::shared_ptr<PendingCall>& call);

  // Waits until the client has shut down (the reply reader ended), at most `timeout`; true if it has.
  bool WaitShutDown(std::chrono::steady_clock::duration timeout);

 private:
  friend std::shared_ptr<CallClient> NewCallClient(std::shared_ptr<ByteStream> stream);
  explicit CallClient(std::shared_ptr<ByteStream> stream);

  void ReadReplies();
  void ShutDown(Status err);
  void ShutDownLocked(const Status& err);  // REQUIRES: request_mu_ held
  static void Announce(const std::shared_ptr<PendingCall>& call);

  const std::shared_ptr<ByteStream> stream_;

  // Request lock: one request (header, argument, flush) at a time. Taken before state_mu_.
  std::mutex request_mu_;
  codec::BufferedWriter writer_;  // guarded by request_mu_
  codec::ValueEncoder encoder_;   // guarded by request_mu_

  // State lock: the sequence counter, the pending-call table, the shut-down flag.
  std::mutex state_mu_;
  uint64_t next_seq_ = 0;
  std::map<uint64_t, std::shared_ptr<PendingCall>> pending_;
  bool shut_down_ = false;
  std::condition_variable shut_down_changed_;  // signalled once, when shut_down_ becomes true

  // Used by the reply reader thread only.
  codec::ValueDecoder decoder_;
};

// A client on `stream` (a multiplexed stream in the program; any byte stream works), with its reply
// reader running. The stream must support one reader thread and writers serialised by the client.
std::shared_ptr<CallClient> NewCallClient(std::shared_ptr<ByteStream> stream);

}  // namespace tb::framing
