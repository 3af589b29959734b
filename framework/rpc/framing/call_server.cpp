#include "framework/rpc/framing/call_server.h"

#include <atomic>
#include <cstdio>
#include <list>
#include <thread>

#include "framework/rpc/codec/buffered_io.h"
#include "framework/rpc/codec/decoder.h"
#include "framework/rpc/codec/encoder.h"
#include "framework/rpc/framing/headers.h"

namespace tb::framing {
namespace {

// Everything that belongs to one served stream.
class ServedStream {
 public:
  explicit ServedStream(std::shared_ptr<ByteStream> stream)
      : stream_(std::move(stream)), writer_(*stream_), encoder_(writer_), decoder_(*stream_) {}

  codec::ValueDecoder& decoder() { return decoder_; }  // the serving thread's alone

  // Writes one reply pair and flushes it, under the sending lock so pairs never interleave. The body
  // is the empty record whenever `error` is not empty.
  void WriteReply(const RequestHeader& request, const std::string& error, const codec::Value& body) {
    const ReplyHeader header{request.ServiceMethod, request.Seq, error};
    std::lock_guard sending_lock(sending_mu_);
    Status st = encoder_.WriteValue(header);
    if (st.ok()) st = error.empty() ? encoder_.WriteValue(body) : encoder_.WriteValue(codec::EmptyRecord{});
    if (st.ok()) {
      (void)writer_.Flush();  // a failed flush is not reported further: the next read will fail
      return;
    }
    if (writer_.Flush().ok()) {
      const std::string line =
          "rpc: cannot encode reply to " + request.ServiceMethod + ": " + st.text() + "\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
      CloseOnce();
    }
  }

  void CloseOnce() {
    if (!closed_.exchange(true)) (void)stream_->Close();
  }

 private:
  const std::shared_ptr<ByteStream> stream_;
  std::mutex sending_mu_;         // one reply pair at a time; guards writer_ and encoder_
  codec::BufferedWriter writer_;  // guarded by sending_mu_
  codec::ValueEncoder encoder_;   // guarded by sending_mu_
  codec::ValueDecoder decoder_;   // used by the serving thread only
  std::atomic<bool> closed_{false};
};

// The threads running calls on one stream. Finished ones are joined as new ones start, so a
// long-lived stream keeps only its running calls; JoinAll waits for every one.
class CallThreads {
 public:
  CallThreads() = default;
  CallThreads(const CallThreads&) = delete;  // owns threads
  CallThreads& operator=(const CallThreads&) = delete;
  ~CallThreads() { JoinAll(); }

  template <typename Fn>
  void Start(Fn fn) {
    ReapFinished();
    auto& w = workers_.emplace_back();
    w.thread = std::thread([fn = std::move(fn), &finished = w.finished]() mutable {
      fn();
      finished.store(true, std::memory_order_release);
    });
  }

  void JoinAll() {
    for (auto& w : workers_) {
      if (w.thread.joinable()) w.thread.join();
    }
    workers_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void ReapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished.load(std::memory_order_acquire)) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::list<Worker> workers_;  // list: a worker's flag must not move while its thread runs
};

}  // namespace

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

void CallServer::ServeStream(std::shared_ptr<ByteStream> stream) {
  ServedStream served(std::move(stream));
  CallThreads calls;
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
    std::unique_ptr<internal::CallFrame> frame = method->NewCall();
    if (Status st = served.decoder().ReadValue(frame->Argument()); !st.ok()) {
      served.WriteReply(header, st.text(), codec::Value());
      continue;
    }
    calls.Start([&served, method, frame = std::move(frame), header = std::move(header)] {
      Status st = frame->Run();
      served.WriteReply(header, st.ok() ? std::string() : st.text(), frame->ReplyValue());
    });
  }
  // Draining: every call started writes its reply before the stream is closed.
  calls.JoinAll();
  served.CloseOnce();
}

}  // namespace tb::framing
