#include "framework/rpc/framing/call_server.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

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
      : stream_(std::move(stream)),
        writer_(*stream_),
        encoder_(writer_),
        decoder_(*stream_, kMaxCallMessage) {}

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
      (void)std::fputs(line.c_str(), stderr);  // nowhere left to report a failure
      (void)std::fflush(stderr);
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

// The threads running calls on one stream. Every call gets a thread that runs nothing else while the
// call runs, so calls run side by side; a thread whose call has finished waits for the next call of
// its stream instead of exiting, which saves starting a thread per call. JoinAll lets the threads
// finish the calls handed to them and joins them all.
class CallThreads {
 public:
  CallThreads() = default;
  CallThreads(const CallThreads&) = delete;  // owns threads
  CallThreads& operator=(const CallThreads&) = delete;
  ~CallThreads() { JoinAll(); }

  void Start(std::function<void()> call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    // Every queued call needs a thread of its own: wake a waiting one if there are more waiting
    // threads than queued calls (a notified thread counts as waiting until it has taken a call).
    if (waiting_ >= calls_.size()) {
      call_or_stop_.notify_one();
    } else {
      threads_.emplace_back([this] { Work(); });
    }
  }

  void JoinAll() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    call_or_stop_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++waiting_;
      call_or_stop_.wait(lock, [&] { return !calls_.empty() || stopping_; });
      --waiting_;
      if (calls_.empty()) return;  // stopping, and nothing left to run
      std::function<void()> call = std::move(calls_.front());
      calls_.pop_front();
      lock.unlock();
      call();
      call = nullptr;  // release what the call held before waiting for the next
      lock.lock();
    }
  }

  std::mutex mu_;                         // guards calls_, waiting_, stopping_
  std::condition_variable call_or_stop_;  // signalled when a call is queued or stopping_ is set
  std::deque<std::function<void()>> calls_;
  size_t waiting_ = 0;  // threads waiting for a call
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // touched by the serving thread only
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
    std::shared_ptr<internal::CallFrame> frame = method->NewCall();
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
