#include "framework/rpc/framing/call_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <stop_token>

#include "framework/rpc/codec/buffered_io.h"
#include "framework/rpc/codec/decoder.h"
#include "framework/rpc/codec/encoder.h"
#include "framework/rpc/headers.h"

namespace tb::framing {
namespace {

// Everything that belongs to one served stream.
class ServedStream {
 public:
  ServedStream(std::shared_ptr<ByteStream> stream, std::chrono::milliseconds write_limit)
      : write_limit_(write_limit),
        stream_(std::move(stream)),
        writer_(*stream_),
        encoder_(writer_),
        decoder_(*stream_, kMaxCallMessage) {}

  codec::ValueDecoder& decoder() { return decoder_; }  // the serving thread's alone

  // Writes one reply pair and flushes it, under the sending lock so pairs never interleave. The body
  // is the empty record whenever `error` is not empty.
  void WriteReply(const RequestHeader& request, const std::string& error, const codec::Value& body) {
    const ReplyHeader header{request.ServiceMethod, request.Seq, error};
    std::lock_guard sending_lock(sending_mu_);
    const auto deadline = std::chrono::steady_clock::now() + write_limit_;
    stream_->SetWriteDeadline(deadline);
    Status st = encoder_.WriteValue(header);
    if (st.ok()) st = error.empty() ? encoder_.WriteValue(body) : encoder_.WriteValue(codec::EmptyRecord{});
    if (st.ok()) {
      // A failed flush is not reported to the peer; the serving loop stops waiting for room for
      // further calls, whose replies could not be written either.
      if (!writer_.Flush().ok()) {
        stop_.request_stop();
        // Out of time, part of the reply may be on the stream: nothing can follow it.
        if (std::chrono::steady_clock::now() >= deadline) CloseOnce();
      }
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {  // an encoder write of a large reply ran out
      stop_.request_stop();
      CloseOnce();
      return;
    }
    if (writer_.Flush().ok()) {
      const std::string line =
          "rpc: cannot encode reply to " + request.ServiceMethod + ": " + st.text() + "\n";
      (void)std::fputs(line.c_str(), stderr);  // nowhere left to report a failure
      (void)std::fflush(stderr);
      CloseOnce();
    }
  }

  void CloseOnce() {
    if (!closed_.exchange(true)) (void)stream_->Close();
  }

  // Ends a wait of the serving loop for room in the call queue: replies can no longer be written.
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Calls handed to the workers and not yet finished; the stream is closed only once they are.
  void CallStarted() {
    std::lock_guard lock(calls_mu_);
    ++running_;
  }
  void CallFinished() {
    std::lock_guard lock(calls_mu_);
    if (--running_ == 0) calls_done_.notify_all();
  }
  void WaitCallsFinished() {
    std::unique_lock lock(calls_mu_);
    calls_done_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  const std::chrono::milliseconds write_limit_;  // for each reply's writes
  const std::shared_ptr<ByteStream> stream_;
  std::mutex sending_mu_;         // one reply pair at a time; guards writer_ and encoder_
  codec::BufferedWriter writer_;  // guarded by sending_mu_
  codec::ValueEncoder encoder_;   // guarded by sending_mu_
  codec::ValueDecoder decoder_;   // used by the serving thread only
  std::atomic<bool> closed_{false};
  std::stop_source stop_;  // requested when a reply cannot be written

  std::mutex calls_mu_;                 // guards running_
  std::condition_variable calls_done_;  // signalled when running_ drops to 0
  size_t running_ = 0;
};

}  // namespace

CallServer::CallServer(size_t workers, size_t queue_capacity, std::chrono::milliseconds reply_write_limit)
    : calls_("rpc-calls", workers, queue_capacity), reply_write_limit_(reply_write_limit) {}

CallServer::~CallServer() { calls_.Stop(); }

std::shared_ptr<CallServer> NewCallServer() { return std::make_shared<CallServer>(); }

Status CallServer::RegisterService(std::string name, Service service) {
  auto entry = std::make_shared<ServiceEntry>();
  entry->methods = std::move(service.methods_);
  std::lock_guard lock(services_mu_);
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
    std::lock_guard lock(services_mu_);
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

void CallServer::ReplyOwed() {
  std::lock_guard lock(owed_mu_);
  ++owed_;
}

void CallServer::ReplyPaid() {
  std::lock_guard lock(owed_mu_);
  if (--owed_ == 0) replies_paid_.notify_all();
}

bool CallServer::WaitRepliesWritten(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(owed_mu_);
  return replies_paid_.wait_until(lock, deadline, [this] { return owed_ == 0; });
}

void CallServer::ServeStream(std::shared_ptr<ByteStream> stream) {
  ServedStream served(std::move(stream), reply_write_limit_);
  for (;;) {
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
    std::shared_ptr<internal::CallFrame> frame = method->NewCall();
    if (Status st = served.decoder().ReadValue(frame->Argument()); !st.ok()) {
      served.WriteReply(header, st.text(), codec::Value());
      continue;
    }
    served.CallStarted();
    ReplyOwed();
    auto run = [this, &served, method, frame = std::move(frame), header = std::move(header)] {
      Status st = frame->Run();
      served.WriteReply(header, st.ok() ? std::string() : st.text(), frame->ReplyValue());
      ReplyPaid();
      served.CallFinished();
    };
    // With the queue full this waits, and reads nothing meanwhile: the session's receive budget then
    // pushes back on the peer. A call that cannot be queued (the server is being destroyed, or replies
    // can no longer be written) is not run, and serving ends.
    if (!calls_.Submit(std::move(run), served.stop_token())) {
      ReplyPaid();
      served.CallFinished();
      break;
    }
  }
  // Draining: every call queued writes its reply before the stream is closed.
  served.WaitCallsFinished();
  served.CloseOnce();
}

}  // namespace tb::framing
