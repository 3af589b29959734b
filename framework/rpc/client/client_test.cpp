// The RPC client's own state rules, against a small in-process host: a TLS listener that answers the
// tunnel handshake, a server-role session, SendMessage served on the launcher's stream and callbacks
// called on the host's stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/mux/mux.h"
#include "framework/rpc/client/callback.h"
#include "framework/rpc/client/client.h"
#include "framework/rpc/client/client_state.h"
#include "framework/rpc/client/fingerprint.h"
#include "framework/rpc/framing/call_client.h"
#include "framework/rpc/framing/call_server.h"
#include "platform/tls_server.h"

// The client state is process-wide and never destroyed (the program ends with
// std::_Exit), so their threads are never joined; ThreadSanitizer would report them at a normal exit.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is the sanitizer's hook
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace tb::rpc::client {
namespace {

using std::chrono::milliseconds;
constexpr std::chrono::seconds kMustHappen{20};

// One connection's host: answers pairdeskRpc.SendMessage with `msg_id` and lets the test call the
// launcher's callback service.
class MiniHost {
 public:
  // With `result_first`, the host calls pairdeskRpc.OnMessageResult for the message id before it
  // replies to pairdeskRpc.SendMessage (ResultCallAnswer waits for that call's reply).
  explicit MiniHost(int64_t msg_id, bool result_first = false)
      : msg_id_(msg_id), result_first_(result_first) {
    auto cert = platform::MakeCertificate();
    EXPECT_TRUE(cert.ok()) << cert.status().text();
    fingerprint_ = CertificateFingerprint(cert.value().der);
    platform::TlsServerOptions options;
    options.certificate = cert.value();
    auto listener = platform::TlsListener::Listen("127.0.0.1", 0, options);
    EXPECT_TRUE(listener.ok()) << listener.status().text();
    listener_ = std::move(listener).value();
    thread_ = std::thread([this] { Serve(); });
  }
  ~MiniHost() {
    listener_->Close();
    {
      std::lock_guard lock(mu_);
      if (conn_) (void)conn_->Close();
    }
    if (thread_.joinable()) thread_.join();
    if (serving_.joinable()) serving_.join();
  }
  MiniHost(const MiniHost&) = delete;
  MiniHost& operator=(const MiniHost&) = delete;

  Status Connect() { return Connect(fingerprint_); }
  Status Connect(const std::string& fp) {
    return internal::ConnectWithLimits(listener_->port(), fp, "demo", "token", nullptr, internal::Limits{});
  }

  // Calls pairdeskRpc.OnMessageResult on the launcher; the call's error text.
  std::string SendResult(int64_t msg_id, int64_t result) {
    std::shared_ptr<framing::CallClient> callbacks = WaitCallbacks();
    if (!callbacks) return "<no callback stream>";
    WebsocketMessage msg;
    msg.ServiceId = 28;
    msg.MsgId = msg_id;
    msg.Result = result;
    bool reply = false;
    return callbacks->Call("pairdeskRpc.OnMessageResult", msg, &reply, kMustHappen).text();
  }

  // The answer to the result call sent before the reply (result_first): its error text.
  std::string ResultCallAnswer() {
    std::shared_ptr<framing::CallClient> callbacks = WaitCallbacks();
    std::shared_ptr<framing::PendingCall> call;
    {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, kMustHappen, [this] { return result_call_ != nullptr; });
      call = result_call_;
    }
    if (!callbacks || !call) return "<no result call>";
    if (!callbacks->Wait(call, std::chrono::steady_clock::now() + kMustHappen)) return "<no answer>";
    return call->error.text();
  }

 private:
  std::shared_ptr<framing::CallClient> WaitCallbacks() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kMustHappen, [this] { return callbacks_ != nullptr; });
    return callbacks_;
  }

  void Serve() {
    auto accepted = listener_->Accept();
    if (!accepted.ok()) return;
    std::shared_ptr<platform::TlsConnection> conn = std::move(accepted).value();
    {
      std::lock_guard lock(mu_);
      conn_ = conn;
    }
    // The request ends with an empty line; read byte by byte so that nothing of the session is taken.
    std::string request;
    uint8_t byte = 0;
    while (request.size() < 2 || request.compare(request.size() - 2, 2, "\n\n") != 0) {
      if (!conn->Read(std::span<uint8_t>(&byte, 1)).status.ok()) return;
      request.push_back(static_cast<char>(byte));
    }
    const std::string answer = "HTTP/1.0 200 Connected to Go RPC\nsid: s-1\n\n";
    if (!conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()))
             .status.ok()) {
      return;
    }
    auto session = mux::NewServerSession(conn);
    if (!session.ok()) return;
    session_ = std::move(session).value();
    auto launcher_stream = session_->AcceptIncomingStream();
    auto host_stream = session_->OpenOutgoingStream();
    if (!launcher_stream.ok() || !host_stream.ok()) return;
    auto server = framing::NewCallServer();
    framing::Service service;
    service.Method<WebsocketMessage, int64_t>("SendMessage", [this](const WebsocketMessage&, int64_t* id) {
      if (result_first_) {
        std::shared_ptr<framing::CallClient> callbacks = WaitCallbacks();
        if (callbacks) {
          WebsocketMessage result;
          result.ServiceId = 28;
          result.MsgId = msg_id_;
          result.Result = 5;
          auto call =
              callbacks->StartCall("pairdeskRpc.OnMessageResult", result, std::make_shared<bool>(false));
          std::lock_guard lock(mu_);
          result_call_ = call;
          changed_.notify_all();
        }
      }
      *id = msg_id_;
      return Status::Ok();
    });
    (void)server->RegisterService("pairdeskRpc", std::move(service));
    {
      std::lock_guard lock(mu_);
      callbacks_ = framing::NewCallClient(host_stream.value());
      changed_.notify_all();
    }
    serving_ = std::thread([server, in = launcher_stream.value()] { server->ServeStream(in); });
  }

  const int64_t msg_id_;
  const bool result_first_;
  std::string fingerprint_;
  std::unique_ptr<platform::TlsListener> listener_;
  std::shared_ptr<mux::MuxSession> session_;  // the host thread's until it is joined
  std::thread thread_;
  std::thread serving_;
  std::mutex mu_;                    // guards conn_, callbacks_ and result_call_
  std::condition_variable changed_;  // callbacks_ or result_call_ set
  std::shared_ptr<platform::TlsConnection> conn_;
  std::shared_ptr<framing::CallClient> callbacks_;
  std::shared_ptr<framing::PendingCall> result_call_;
};

// Counts the runs of a result handler, by message id.
struct Runs {
  std::mutex mu;  // guards ids
  std::condition_variable changed;
  std::vector<int64_t> ids;

  OnMessageResultFunc Handler() {
    return [this](const std::string&, uint8_t, int64_t msg_id, int64_t) {
      std::lock_guard lock(mu);
      ids.push_back(msg_id);
      changed.notify_all();
    };
  }
  bool WaitFor(int64_t msg_id) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kMustHappen,
                            [&] { return std::find(ids.begin(), ids.end(), msg_id) != ids.end(); });
  }
  std::vector<int64_t> seen() {
    std::lock_guard lock(mu);
    return ids;
  }
};

// A handler filed on one connection never runs for a result that a later connection's host sends
// under the same message id: Connect starts the result table empty, as it does the other tables.
TEST(RpcClientState, ConnectStartsWithAnEmptyResultTable) {
  Runs first_runs;
  {
    MiniHost first(7);
    ASSERT_TRUE(first.Connect().ok());
    ASSERT_EQ(SendMessage("", 28, "{}", first_runs.Handler()), 7);
    Disconnect();
  }
  MiniHost second(8);
  ASSERT_TRUE(second.Connect().ok());
  EXPECT_EQ(second.SendResult(7, 1), "");  // answered true, and nothing filed under 7 runs
  Runs second_runs;
  ASSERT_EQ(SendMessage("", 28, "{}", second_runs.Handler()), 8);
  EXPECT_EQ(second.SendResult(8, 1), "");
  EXPECT_TRUE(second_runs.WaitFor(8));
  // Handlers run in call order on the one serving thread: the run for 7, had there been one, came first.
  EXPECT_TRUE(first_runs.seen().empty()) << "the first connection's handler ran on the second";
  Disconnect();
}

// The result call waits for the result lock that SendMessage holds while its own call is out. With
// the caller of SendMessage reading its own reply, that wait ends: the host sends the result before it
// replies to SendMessage, and both complete, the handler finding its entry.
TEST(RpcClientState, ResultBeforeTheSendMessageReplyDoesNotDeadlock) {
  MiniHost host(9, /*result_first=*/true);
  ASSERT_TRUE(host.Connect().ok());
  Runs runs;
  auto sent = std::async(std::launch::async, [&] { return SendMessage("", 28, "{}", runs.Handler()); });
  ASSERT_EQ(sent.wait_for(kMustHappen), std::future_status::ready) << "SendMessage never returned";
  EXPECT_EQ(sent.get(), 9);
  EXPECT_EQ(host.ResultCallAnswer(), "");
  EXPECT_TRUE(runs.WaitFor(9)) << "the result that overtook the reply lost its handler";
  EXPECT_EQ(runs.seen(), std::vector<int64_t>{9});
  Disconnect();
}

// A handler runs on the serving thread after its call's reply: the host's result call is answered
// while the handler is still held, and a held handler makes no thread.
TEST(RpcClientState, ResultCallIsAnsweredBeforeItsHandlerRuns) {
  MiniHost host(11);
  ASSERT_TRUE(host.Connect().ok());
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;     // guarded by mu
  bool entered = false;  // guarded by mu
  auto held = [&](const std::string&, uint8_t, int64_t, int64_t) {
    std::unique_lock lock(mu);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, kMustHappen, [&] { return open; });
  };
  ASSERT_EQ(SendMessage("", 28, "{}", held), 11);
  EXPECT_EQ(host.SendResult(11, 1), "") << "the reply waited for the handler";
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, kMustHappen, [&] { return entered; })) << "the handler never ran";
    open = true;
  }
  changed.notify_all();
  Disconnect();
}

}  // namespace
}  // namespace tb::rpc::client
