#include "framework/rpc/framing/call_server.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "framework/rpc/codec/buffered_io.h"
#include "framework/rpc/codec/decoder.h"
#include "framework/rpc/codec/encoder.h"
#include "framework/rpc/framing/headers.h"

namespace tb::framing {
namespace {

// The work filed by the call that this thread is running (RunAfterReply); null outside a served call.
// Set only by ServedCall::Run.
thread_local std::vector<std::function<void()>>* t_after_reply = nullptr;

// One served call, from its read to its reply: its reply is owed for exactly that span (so that
// WaitRepliesWritten waits for it), the work its method files with RunAfterReply collects here, and
// runs once the reply is out. Used by the serving thread alone.
class ServedCall {
 public:
  explicit ServedCall(CallServer::OwedReplies& owed) : owed_(owed) { owed_.Owe(); }
  ServedCall(const ServedCall&) = delete;  // owes one reply once
  ServedCall& operator=(const ServedCall&) = delete;
  ~ServedCall() { ReplyDone(); }

  // Runs the method; RunAfterReply on this thread meanwhile files into this call.
  Status Run(internal::CallFrame& frame) {
    t_after_reply = &after_reply_;
    Status st = frame.Run();
    t_after_reply = nullptr;
    return st;
  }

  // The reply is written or has failed to be: it is no longer owed, and the filed work runs, in the
  // order filed. Later calls do nothing.
  void ReplyDone() {
    if (!owing_) return;
    owing_ = false;
    owed_.Pay();
    for (auto& work : after_reply_) work();
    after_reply_.clear();
  }

 private:
  CallServer::OwedReplies& owed_;
  bool owing_ = true;
  std::vector<std::function<void()>> after_reply_;
};

// Everything that belongs to one served stream. Used by its serving thread only.
class ServedStream {
 public:
  ServedStream(std::shared_ptr<ByteStream> stream, std::chrono::milliseconds write_limit)
      : write_limit_(write_limit),
        stream_(std::move(stream)),
        writer_(*stream_),
        encoder_(writer_),
        decoder_(*stream_, kMaxCallMessage) {}

  codec::ValueDecoder& decoder() { return decoder_; }

  // False once serving must end: a reply could not be encoded, so the stream was closed.
  bool open() const { return !closed_; }

  // Writes one reply pair and flushes it, within the reply limit. The body is the empty record
  // whenever `error` is not empty. Once a reply has failed to be written, part of it may be on the
  // stream, so nothing more is written: later replies are skipped and their calls still run. A reply
  // that cannot be encoded closes the stream, which tells the peer at once.
  void WriteReply(const RequestHeader& request, const std::string& error, const codec::Value& body) {
    if (writer_.failed() || closed_) return;
    Status st;
    {
      // This reply's limit alone: the stream's close has its own (a close under an expired limit
      // would never send its CmdFinish).
      ScopedDeadline reply_deadline(*stream_, std::chrono::steady_clock::now() + write_limit_);
      st = encoder_.WriteValue(ReplyHeader{request.ServiceMethod, request.Seq, error});
      if (st.ok()) st = error.empty() ? encoder_.WriteValue(body) : encoder_.WriteValue(codec::EmptyRecord{});
      if (st.ok()) st = writer_.Flush();
      // A failed write stays in the writer, so no later reply is written.
      if (st.ok() || writer_.failed()) return;
      (void)writer_.Flush();  // what was encoded, so that the peer's call ends with the close below
    }
    const std::string line = "rpc: cannot encode reply to " + request.ServiceMethod + ": " + st.text() + "\n";
    (void)std::fputs(line.c_str(), stderr);  // nowhere left to report a failure
    (void)std::fflush(stderr);
    CloseOnce();
  }

  void CloseOnce() {
    if (!closed_) {
      closed_ = true;
      (void)stream_->Close();
    }
  }

 private:
  const std::chrono::milliseconds write_limit_;  // for each reply's writes
  const std::shared_ptr<ByteStream> stream_;
  codec::BufferedWriter writer_;
  codec::ValueEncoder encoder_;
  codec::ValueDecoder decoder_;
  bool closed_ = false;
};

}  // namespace

void RunAfterReply(std::function<void()> work) {
  if (t_after_reply == nullptr) {
    work();
    return;
  }
  t_after_reply->push_back(std::move(work));
}

CallServer::CallServer(std::chrono::milliseconds reply_write_limit) : reply_write_limit_(reply_write_limit) {}

CallServer::~CallServer() = default;

std::shared_ptr<CallServer> NewCallServer() { return std::make_shared<CallServer>(); }

Status CallServer::RegisterService(std::string name, Service service) {
  auto entry = std::make_shared<ServiceEntry>();
  entry->methods = std::move(service.methods_);
  MutexLock lock(services_mu_);
  if (services_.contains(name)) return Status::Error(std::string(kServiceDefinedText) + name);
  services_.emplace(std::move(name), std::move(entry));
  return Status::Ok();
}

std::shared_ptr<const internal::MethodEntry> CallServer::Find(const std::string& service_method,
                                                              std::string* error) const {
  const size_t dot = service_method.rfind('.');
  if (dot == std::string::npos) {
    *error = std::string(kIllFormedText) + service_method;
    return nullptr;
  }
  const std::string_view service_name(service_method.data(), dot);
  const std::string_view method_name = std::string_view(service_method).substr(dot + 1);
  std::shared_ptr<const ServiceEntry> service;
  {
    MutexLock lock(services_mu_);
    auto it = services_.find(service_name);
    if (it != services_.end()) service = it->second;
  }
  if (service == nullptr) {
    *error = std::string(kNoServiceText) + service_method;
    return nullptr;
  }
  auto it = service->methods.find(method_name);
  if (it == service->methods.end()) {
    *error = std::string(kNoMethodText) + service_method;
    return nullptr;
  }
  return it->second;
}

void CallServer::OwedReplies::Owe() {
  MutexLock lock(mu_);
  ++owed_;
}

void CallServer::OwedReplies::Pay() {
  MutexLock lock(mu_);
  if (--owed_ == 0) none_owed_.NotifyAll();
}

bool CallServer::OwedReplies::WaitNone(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  return none_owed_.WaitUntil(lock, deadline, [this]() TB_REQUIRES(mu_) { return owed_ == 0; });
}

bool CallServer::WaitRepliesWritten(std::chrono::steady_clock::time_point deadline) {
  return owed_.WaitNone(deadline);
}

void CallServer::ServeStream(std::shared_ptr<ByteStream> stream) {
  ServedStream served(std::move(stream), reply_write_limit_);
  while (served.open()) {
    RequestHeader header;
    // A header that cannot be read ends serving for good: the stream's end, a cut message, or
    // bytes that make no header. Nothing is written back.
    if (!served.decoder().ReadValue(&header).ok()) break;

    std::string error;
    std::shared_ptr<const internal::MethodEntry> method = Find(header.ServiceMethod, &error);
    if (method == nullptr) {
      (void)served.decoder().ReadValue(codec::Dest());  // the argument, whatever it is
      served.WriteReply(header, error, codec::Value());
      continue;
    }
    std::unique_ptr<internal::CallFrame> frame = method->NewCall();
    if (Status st = served.decoder().ReadValue(frame->Argument()); !st.ok()) {
      served.WriteReply(header, st.text(), codec::Value());
      continue;
    }
    ServedCall call(owed_);
    Status st = call.Run(*frame);
    served.WriteReply(header, st.ok() ? std::string() : st.text(), frame->ReplyValue());
    call.ReplyDone();
  }
  served.CloseOnce();
}

}  // namespace tb::framing
