// The answering side of the RPC framing: reads calls from a stream, runs each on the serving thread
// and writes its reply, matched by the caller through the sequence number.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/byte_stream.h"
#include "base/mutex.h"
#include "base/status.h"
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
// the threads that serve streams (one call at a time per stream), so with several streams served they
// must be safe to run side by side.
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

// How long writing one reply may take. A peer that takes no bytes for this long is gone; without a
// bound it would hold the serving thread for as long as it likes.
inline constexpr std::chrono::seconds kReplyWriteTimeout{10};

// Files `work` to run right after the reply of the call that the calling thread is serving has been
// written (or has failed to be), on the same thread: a method hands on what it learnt without making
// the caller wait for it and without a thread of its own. Called elsewhere (not inside a served call),
// runs `work` at once. The work of one call runs in the order filed.
void RunAfterReply(std::function<void()> work);

// Serves the services registered with it on any number of streams.
//
// Each stream's calls run one at a time on the thread that serves it: read a request, run the call,
// write its reply, run the work the call filed with RunAfterReply, read the next request. This is the
// simplest way to keep threads and memory a fixed budget whatever the peer sends: one call and one
// decoded argument per stream at a time, no queue, and while a call runs nothing more is read, so the
// transport's own limits push back on the peer. It needs no mode with worker threads: the program
// serves one stream, whose one wait (the result call waiting for the lock that this side's own call
// holds) ends when that call's reply is read by the call client's reply reader on the other stream,
// which never depends on this thread; the
// host simulator serves each connection's stream on that connection's thread. A method that waits
// holds up only the later calls of its own stream.
class CallServer {
 public:
  // Each reply's writes are bounded by `reply_write_limit` (the stream's SetWriteDeadline).
  explicit CallServer(std::chrono::milliseconds reply_write_limit = kReplyWriteTimeout);
  CallServer(const CallServer&) = delete;  // services and served streams refer to it
  CallServer& operator=(const CallServer&) = delete;
  ~CallServer();

  // Adds a service under `name`. Fails with "rpc: service already defined: <name>" when the name is
  // taken. Thread-safe; a service registered while streams are served is found by later requests.
  Status RegisterService(std::string name, Service service) TB_EXCLUDES(services_mu_);

  // Serves `stream` on the calling thread until its requests end: the stream ends or fails, or a
  // request header cannot be decoded (no reply is written then). Runs each call on this thread,
  // writes its reply, then runs the work the call filed (RunAfterReply), so replies leave in request
  // order and the filed work never delays its call's reply. Every call read takes effect, whatever
  // happens to the replies: once a reply's write fails or is not done within the reply write limit
  // (part of it may be out, so nothing can follow it), no more replies are written, and the calls
  // behind it, and the work they file, still run until the requests end.
  // A request for a malformed name, an unknown service or method, or with an undecodable argument is
  // answered with the error text in "Error" and the empty record, and serving goes on. When a reply
  // cannot be encoded (a method's reply kind the codec refuses), a line goes to standard error and
  // the stream is closed, which ends serving. Before returning, closes the stream (once).
  // Thread-safe: several streams may be served at the same time, each by its own thread.
  void ServeStream(std::shared_ptr<ByteStream> stream) TB_EXCLUDES(services_mu_);

  // Waits until every call read, on any stream, has written its reply (or failed to), or until
  // `deadline`; true when none is left. Lets a program end right after acting on a call without
  // cutting off a reply still being written. Any thread but a serving one (it would wait for itself).
  bool WaitRepliesWritten(std::chrono::steady_clock::time_point deadline);

  // The replies owed, on every served stream: calls read whose replies are not yet out. A call owes
  // its reply from the moment it is read until its reply is written (or has failed to be); the
  // serving code owes and pays through one scope object, so that a reply is never owed twice or left
  // owed. Any thread.
  class OwedReplies {
   public:
    void Owe() TB_EXCLUDES(mu_);
    void Pay() TB_EXCLUDES(mu_);
    // True once none is owed; false when `deadline` passed first.
    bool WaitNone(std::chrono::steady_clock::time_point deadline) TB_EXCLUDES(mu_);

   private:
    Mutex mu_;
    CondVar none_owed_;  // signalled when owed_ drops to 0
    size_t owed_ TB_GUARDED_BY(mu_) = 0;
  };

 private:
  struct ServiceEntry {
    std::map<std::string, std::shared_ptr<const internal::MethodEntry>, std::less<>> methods;
  };
  // The method entry for "service.method", or the reply text that says why there is none.
  std::shared_ptr<const internal::MethodEntry> Find(const std::string& service_method,
                                                    std::string* error) const TB_EXCLUDES(services_mu_);

  mutable Mutex services_mu_;
  std::map<std::string, std::shared_ptr<const ServiceEntry>, std::less<>> services_
      TB_GUARDED_BY(services_mu_);

  OwedReplies owed_;

  const std::chrono::milliseconds reply_write_limit_;
};

// A server with no service registered yet.
std::shared_ptr<CallServer> NewCallServer();

}  // namespace tb::framing
