// The answering side of the RPC framing: reads calls from a stream, runs them on a few worker threads
// and writes each reply, matched by the caller through the sequence number.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/base/byte_stream.h"
#include "common/base/status.h"
#include "common/base/worker_pool.h"
#include "framework/rpc/codec/value.h"

namespace tb::framing {

// Texts of the server's replies and registration; each reply text is followed by the whole method
// name as sent, the registration text by the service name.
inline constexpr std::string_view kServiceDefinedText = "rpc: service already defined: ";
inline constexpr std::string_view kIllFormedText = "rpc: service/method request ill-formed: ";
inline constexpr std::string_view kNoServiceText = "rpc: can't find service ";
inline constexpr std::string_view kNoMethodText = "rpc: can't find method ";

namespace internal {

// One call being served: a fresh argument and a fresh reply value of the method's kinds.
class CallFrame {
 public:
  virtual ~CallFrame() = default;
  virtual codec::Dest Argument() = 0;  // where the decoder puts the argument
  virtual Status Run() = 0;            // the method itself
  virtual codec::Value ReplyValue() const = 0;
};

class MethodEntry {
 public:
  virtual ~MethodEntry() = default;
  virtual std::unique_ptr<CallFrame> NewCall() const = 0;
};

template <typename Arg, typename Reply>
class TypedMethod final : public MethodEntry {
 public:
  using Fn = std::function<Status(const Arg&, Reply*)>;
  explicit TypedMethod(Fn fn) : fn_(std::move(fn)) {}

  std::unique_ptr<CallFrame> NewCall() const override { return std::make_unique<Frame>(fn_); }

 private:
  class Frame final : public CallFrame {
   public:
    explicit Frame(const Fn& fn) : fn_(fn) {}
    codec::Dest Argument() override { return codec::Dest(&arg_); }
    Status Run() override { return fn_(arg_, &reply_); }
    codec::Value ReplyValue() const override { return codec::Value(reply_); }

   private:
    const Fn& fn_;  // the method entry outlives every call of it
    Arg arg_{};
    Reply reply_{};  // a fresh reply per call: false, 0, empty
  };

  Fn fn_;
};

}  // namespace internal

// The methods of one service, each bound with its argument and reply kinds, so that dispatch is a
// table look-up and the argument kind drives the decoder. Build it before registering:
//
//   framing::Service svc;
//   svc.Method("OnMessage", receiver, &Callback::OnMessage)     // Status (Callback::*)(const A&, R*)
//      .Method<WebsocketMessage, int64_t>("SendMessage", [](const WebsocketMessage& m, int64_t* id) {...});
//
// Arguments are wire records or single values that a codec::Dest can take; replies anything a
// codec::Value can hold (a null pointer-like reply cannot be encoded, see ServeStream). Method names
// are compared whole and case-sensitively; a later Method of the same name replaces the earlier.
// Threading: a Service is built on one thread and then handed to RegisterService; the methods run on
// the server's call workers, several at once, so they must be safe to run side by side.
class Service {
 public:
  template <typename Arg, typename Reply, typename Fn>
  Service& Method(std::string name, Fn fn) {
    methods_[std::move(name)] = std::make_shared<internal::TypedMethod<Arg, Reply>>(
        typename internal::TypedMethod<Arg, Reply>::Fn(fn));
    return *this;
  }

  // A method of a receiver object, which the service keeps alive.
  template <typename R, typename Arg, typename Reply>
  Service& Method(std::string name, std::shared_ptr<R> receiver, Status (R::*fn)(const Arg&, Reply*)) {
    return Method<Arg, Reply>(std::move(name),
                              [receiver, fn](const Arg& a, Reply* r) { return ((*receiver).*fn)(a, r); });
  }

 private:
  friend class CallServer;
  std::map<std::string, std::shared_ptr<const internal::MethodEntry>, std::less<>> methods_;
};

// Calls run on a few worker threads with a short queue: a peer cannot make this side start threads
// or hold calls without end. 2 workers, so that one call waiting for a lock (the callback service's
// result call waits while this side's own call is out) does not hold up the next; 8 queued calls,
// each holding a decoded argument of at most kMaxCallMessage bytes.
inline constexpr size_t kCallWorkers = 2;
inline constexpr size_t kCallQueue = 8;
// How long writing one reply may take. A peer that takes no bytes for this long is gone; without a
// bound it would hold a worker (and, through the full queue, the serving loop) for as long as it likes.
inline constexpr std::chrono::seconds kReplyWriteTimeout{10};

// Serves the services registered with it on any number of streams.
class CallServer {
 public:
  // The calls of every stream served run on `workers` threads, with at most `queue_capacity` calls
  // read and waiting for one.
  // Each reply's writes are bounded by `reply_write_limit` (the stream's SetWriteDeadline).
  explicit CallServer(size_t workers = kCallWorkers, size_t queue_capacity = kCallQueue,
                      std::chrono::milliseconds reply_write_limit = kReplyWriteTimeout);
  CallServer(const CallServer&) = delete;  // services and served streams refer to it
  CallServer& operator=(const CallServer&) = delete;
  // Lets the queued calls finish and joins the workers. REQUIRES: no ServeStream is running and the
  // last reference is not dropped on a call's own thread.
  ~CallServer();

  // Adds a service under `name`. Fails with "rpc: service already defined: <name>" when the name is
  // taken. Thread-safe; a service registered while streams are served is found by later requests.
  Status RegisterService(std::string name, Service service);

  // Serves `stream` on the calling thread until its requests end: the stream ends or fails, or a
  // request header cannot be decoded (no reply is written then). Each call is handed to the server's
  // workers and writes its reply when it finishes, so calls run side by side (up to the number of
  // workers) and replies may leave in another order than the requests. While the call queue is full
  // nothing more is read from the stream (back-pressure on the peer); that wait ends when there is room
  // or when a reply could not be written (the stream is then of no more use), which ends serving. A
  // reply not written within the reply write limit closes the stream (part of it may be out, so
  // nothing can follow it), which ends serving too.
  // A request for a malformed name, an unknown service or method, or with an undecodable argument is
  // answered with the error text in "Error" and the empty record, and serving goes on. When a reply
  // cannot be encoded, a line goes to standard error and the stream is closed. Before returning,
  // waits until every call it started has written its reply, then closes the stream (once).
  // Thread-safe: several streams may be served at the same time, each by its own thread; their calls
  // share the workers.
  void ServeStream(std::shared_ptr<ByteStream> stream);

  // Waits until every call handed to the workers, on any stream, has written its reply (or failed
  // to), or until `deadline`; true when none is left. Lets a program end right after acting on a call
  // without cutting off that call's reply. Any thread but a call's own (it would wait for itself).
  bool WaitRepliesWritten(std::chrono::steady_clock::time_point deadline);

  // The workers that run calls; for tests and diagnostics.
  WorkerPool& call_workers() { return calls_; }

 private:
  struct ServiceEntry {
    std::map<std::string, std::shared_ptr<const internal::MethodEntry>, std::less<>> methods;
  };
  // The method entry for "service.method", or the reply text that says why there is none.
  std::shared_ptr<const internal::MethodEntry> Find(const std::string& service_method,
                                                    std::string* error) const;

  mutable std::mutex services_mu_;  // guards services_
  std::map<std::string, std::shared_ptr<const ServiceEntry>, std::less<>> services_;
  void ReplyOwed();
  void ReplyPaid();

  std::mutex owed_mu_;                    // guards owed_
  std::condition_variable replies_paid_;  // signalled when owed_ drops to 0
  size_t owed_ = 0;                       // calls handed to the workers whose replies are not yet out

  WorkerPool calls_;  // runs the calls of every served stream; after owed_ (its workers use it)
  const std::chrono::milliseconds reply_write_limit_;
};

// A server with no service registered yet.
std::shared_ptr<CallServer> NewCallServer();

}  // namespace tb::framing
