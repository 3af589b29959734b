/*
 * Plays the host's end of one connection to the launcher's RPC client, so that tests can steer the
 * timing of replies and callbacks. The constructor starts an accept thread, which answers the
 * tunnel request, accepts the launcher's stream, opens its own, and hands the launcher's stream to
 * a second thread that serves SendMessage. Test threads call back over the host's stream, first
 * waiting on the condition variable until the accept thread has published its client. The mutex
 * guards what these threads share, while the blocking RPC waits run outside it.
 */
#include "framework/rpc/client/testing/mini_host.h"

#include <gtest/gtest.h>

#include <span>
#include <utility>

#include "framework/mux/mux.h"
#include "framework/rpc/client/fingerprint.h"
#include "framework/rpc/framing/call_client.h"
#include "framework/rpc/framing/call_server.h"
#include "platform/tls_server.h"

namespace tb::rpc::client::testing {

// A failed step records a test failure and returns with listener_ still null; Connect then reports
// an error, and the destructor has nothing to close or join.
MiniHost::MiniHost(MiniHostOptions options) : options_(options) {
  auto cert = platform::MakeCertificate();
  EXPECT_TRUE(cert.ok()) << cert.status().text();
  if (!cert.ok()) return;
  fingerprint_ = CertificateFingerprint(cert.value().der);
  platform::TlsServerOptions tls;
  tls.certificate = cert.value();
  // Port 0 lets the system pick a free port, which Connect reads back from the listener.
  auto listener = platform::TlsListener::Listen("127.0.0.1", 0, tls);
  EXPECT_TRUE(listener.ok()) << listener.status().text();
  if (!listener.ok()) return;
  listener_ = std::move(listener).value();
  // Started last, because Serve uses listener_ without a lock.
  thread_ = std::thread([this] { Serve(); });
}

MiniHost::~MiniHost() {
  // Closing comes before joining: the threads may be blocked in Accept or on the connection, and
  // the joins wait for them.
  if (listener_) listener_->Close();
  {
    MutexLock lock(mu_);
    if (conn_) (void)conn_->Close();
  }
  // This join must come first, since thread_ is what assigns serving_. A configured delay is slept
  // out in full before the joins return.
  if (thread_.joinable()) thread_.join();
  if (serving_.joinable()) serving_.join();
}

Status MiniHost::Connect(rpc::OnDisconnectFunc disconnect, const internal::Limits& limits) {
  if (!listener_) return Status::Error("no listener");
  return internal::ConnectWithLimits(
      {.Port = listener_->port(), .Fp = fingerprint_, .Module = "demo", .Token = "token"},
      std::move(disconnect), limits);
}

Status MiniHost::Connect(const std::string& fp) {
  if (!listener_) return Status::Error("no listener");
  return internal::ConnectWithLimits(
      {.Port = listener_->port(), .Fp = fp, .Module = "demo", .Token = "token"}, nullptr, internal::Limits{});
}

std::string MiniHost::CallLauncher(const std::string& method, const codec::Value& argument) {
  return Call("pairdeskRpc." + method, argument);
}

std::string MiniHost::Call(const std::string& service_method, const codec::Value& argument) {
  std::shared_ptr<framing::CallClient> callbacks = WaitCallbacks();
  if (!callbacks) return "<no callback stream>";
  bool reply = false;
  Status st = callbacks->Call(service_method, argument, &reply, kMustHappen);
  if (!st.ok()) return st.text();
  return reply ? "" : "false";
}

std::string MiniHost::SendResult(int64_t msg_id, int64_t result, const std::string& device_id,
                                 uint8_t service_id) {
  WebsocketMessage msg;
  msg.DeviceId = device_id;
  msg.ServiceId = service_id;
  msg.MsgId = msg_id;
  msg.Result = result;
  return CallLauncher("OnMessageResult", msg);
}

// Up to three waits of kMustHappen each: for the callback client, for the result call to be sent,
// and for its answer.
std::string MiniHost::ResultCallAnswer() {
  std::shared_ptr<framing::CallClient> callbacks = WaitCallbacks();
  std::shared_ptr<framing::PendingCall> call;
  std::shared_ptr<bool> answer;
  {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
    // The condition is checked again after each wake-up, because changed_ is also notified when
    // callbacks_ is set. A timeout ends the loop with result_call_ still null.
    while (result_call_ == nullptr && changed_.WaitUntil(lock, deadline)) {
    }
    call = result_call_;
    answer = result_answer_;
  }
  if (!callbacks || !call) return "<no result call>";
  if (!callbacks->Wait(call, std::chrono::steady_clock::now() + kMustHappen)) return "<no answer>";
  if (!call->error.ok()) return call->error.text();
  return *answer ? "" : "false";
}

std::shared_ptr<framing::CallClient> MiniHost::WaitCallbacks() {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
  while (callbacks_ == nullptr && changed_.WaitUntil(lock, deadline)) {
  }
  return callbacks_;
}

// Runs on the serving thread, so whatever it waits for delays the reply to SendMessage. It holds
// mu_ only in short sections, because WaitCallbacks locks it too and a test may be asking for the
// result call meanwhile.
Status MiniHost::OnSendMessage(int64_t* id) {
  if (options_.close_on_send) {
    // conn_ is set by now: Serve stores it before starting the thread that runs this handler.
    MutexLock lock(mu_);
    (void)conn_->Close();
    return Status::Error("closed");
  }
  if (options_.result_first) {
    // The request goes out before this call's reply: the launcher's result lock holds it back until
    // the handler is filed.
    if (std::shared_ptr<framing::CallClient> callbacks = WaitCallbacks()) {
      std::vector<std::shared_ptr<framing::PendingCall>> others;
      others.reserve(static_cast<size_t>(options_.other_results_first));
      // With msg_id 1 and two others, ids 2 and 3 go out first, then 1.
      for (int i = 1; i <= options_.other_results_first; ++i) {
        WebsocketMessage other;
        other.ServiceId = 28;
        other.MsgId = options_.msg_id + i;
        other.Result = 6;
        others.push_back(
            callbacks->StartCall("pairdeskRpc.OnMessageResult", other, std::make_shared<bool>(false)));
      }
      WebsocketMessage result;
      result.DeviceId = std::string(options_.result_device_id_size, 'd');
      result.ServiceId = 28;
      result.MsgId = options_.msg_id;
      result.Result = 5;
      auto answer = std::make_shared<bool>(false);
      auto call = callbacks->StartCall("pairdeskRpc.OnMessageResult", result, answer);
      {
        // Call and answer are published together, so ResultCallAnswer cannot see one without the
        // other.
        MutexLock lock(mu_);
        result_call_ = call;
        result_answer_ = answer;
        changed_.NotifyAll();
      }
      // One deadline covers the whole group: three unanswered calls cost one second, not three.
      // Their outcome is ignored.
      const auto others_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      for (const auto& c : others) (void)callbacks->Wait(c, others_deadline);
      if (options_.calls_behind_result > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        WebsocketMessage message;
        message.ServiceId = 1;
        message.Data = std::string(size_t{64} << 10, 'c');
        std::vector<std::shared_ptr<framing::PendingCall>> behind;
        behind.reserve(static_cast<size_t>(options_.calls_behind_result));
        for (int i = 0; i < options_.calls_behind_result; ++i) {
          behind.push_back(callbacks->StartCall("pairdeskRpc.OnMessage", message,
                                                std::make_shared<bool>(false), deadline));
        }
        int answered = 0;
        // A call counts only if it was answered in time and without error; its error is read only
        // once Wait has succeeded.
        for (const auto& c : behind) answered += callbacks->Wait(c, deadline) && c->error.ok() ? 1 : 0;
        // The count stands only if the result call was answered too: with three calls answered and
        // the result still waiting, it is 0, not 3.
        if (!callbacks->Wait(call, deadline) || !call->error.ok()) answered = 0;
        MutexLock lock(mu_);
        answered_before_reply_ = answered;
      }
    }
  }
  if (options_.reply_delay.count() > 0) std::this_thread::sleep_for(options_.reply_delay);
  *id = options_.msg_id;
  return Status::Ok();
}

int MiniHost::CallsAnsweredBeforeReply() {
  MutexLock lock(mu_);
  return answered_before_reply_;
}

// A failure on the way just returns with callbacks_ still null, so callers of WaitCallbacks time
// out and report the missing stream.
void MiniHost::Serve() {
  auto accepted = listener_->Accept();
  if (!accepted.ok()) return;
  std::shared_ptr<platform::TlsConnection> conn = std::move(accepted).value();
  {
    // Stored before the first read, so that the destructor can close the connection while this
    // thread is still using it.
    MutexLock lock(mu_);
    conn_ = conn;
  }
  // The request ends with an empty line; read byte by byte so that nothing of the session is taken.
  std::string request;
  uint8_t byte = 0;
  // The size check comes first, since size() - 2 would wrap around for a shorter request.
  while (request.size() < 2 || request.compare(request.size() - 2, 2, "\n\n") != 0) {
    if (!conn->Read(std::span<uint8_t>(&byte, 1)).status.ok()) return;
    request.push_back(static_cast<char>(byte));
  }
  if (options_.answer_delay.count() > 0) std::this_thread::sleep_for(options_.answer_delay);
  const std::string answer = "HTTP/1.0 200 Connected to Go RPC\nsid: s-1\n\n";
  if (!conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()))
           .status.ok()) {
    return;
  }
  auto created = mux::NewServerSession(conn);
  if (!created.ok()) return;
  std::shared_ptr<mux::MuxSession> session = std::move(created).value();
  {
    MutexLock lock(mu_);
    session_ = session;
  }
  auto launcher_stream = session->AcceptIncomingStream(std::chrono::steady_clock::now() + kMustHappen);
  // With open_stream off, session_ still keeps the session object alive after this return.
  if (!launcher_stream.ok() || !options_.open_stream) return;
  auto host_stream = session->OpenOutgoingStream();
  if (!host_stream.ok()) return;
  auto server = framing::NewCallServer();
  framing::Service service;
  service.Method<WebsocketMessage, int64_t>(
      "SendMessage", [this](const WebsocketMessage&, int64_t* id) { return OnSendMessage(id); });
  (void)server->RegisterService("pairdeskRpc", std::move(service));
  {
    MutexLock lock(mu_);
    callbacks_ = framing::NewCallClient(host_stream.value()).value();
    changed_.NotifyAll();
  }
  // The lambda holds its own copies of the server and stream handles, as the locals go when Serve
  // returns.
  serving_ = std::thread([server, in = launcher_stream.value()] { server->ServeStream(in); });
}

}  // namespace tb::rpc::client::testing
