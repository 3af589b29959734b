// A small in-process host service for the RPC client's tests: a TLS listener that answers the tunnel
// handshake, a server-role session, pairdeskRpc.SendMessage served on the launcher's stream, and the
// launcher's callback service called on the host's stream when a test asks. It serves one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/status.h"
#include "framework/rpc/client/client_state.h"
#include "framework/rpc/codec/value.h"
#include "framework/rpc/records.h"

namespace tb::platform {
class TlsListener;
class TlsConnection;
}  // namespace tb::platform
namespace tb::mux {
class MuxSession;
}
namespace tb::framing {
class CallClient;
struct PendingCall;
}  // namespace tb::framing

namespace tb::rpc::client::testing {

// How long a test waits for anything the host should see or do.
inline constexpr std::chrono::seconds kMustHappen{20};

struct MiniHostOptions {
  int64_t msg_id = 1;                         // the reply to pairdeskRpc.SendMessage
  bool result_first = false;                  // call OnMessageResult (result 5) before that reply
  bool close_on_send = false;                 // close the connection instead of replying
  bool open_stream = true;                    // open the host's stream (Connect waits for it)
  std::chrono::milliseconds answer_delay{0};  // before answering the tunnel request
  std::chrono::milliseconds reply_delay{0};   // before replying to SendMessage
  // With result_first: this many OnMessage calls of 64 KiB each go out behind the result call, and the
  // reply to SendMessage waits (at most 5 s) until they and the result call are answered.
  int calls_behind_result = 0;
  // With result_first: this many OnMessageResult calls for other message ids (msg_id + 1, + 2, ...) go
  // out before the real result call, and the reply to SendMessage waits (at most 1 s) until they are
  // answered.
  int other_results_first = 0;
  // With result_first: the length of the real result's device id (filled with 'd').
  size_t result_device_id_size = 0;
};

class MiniHost {
 public:
  explicit MiniHost(MiniHostOptions options);
  ~MiniHost();  // closes the listener and the connection, joins its threads
  MiniHost(const MiniHost&) = delete;
  MiniHost& operator=(const MiniHost&) = delete;

  // internal::ConnectWithLimits to this host with its fingerprint (or `fp`).
  Status Connect(rpc::OnDisconnectFunc disconnect = nullptr,
                 const internal::Limits& limits = internal::Limits{});
  Status Connect(const std::string& fp);

  // Calls pairdeskRpc.<method> on the launcher with `argument` and waits for the answer (at most
  // kMustHappen): "" for true, the error text, "false", or "<no callback stream>".
  std::string CallLauncher(const std::string& method, const codec::Value& argument);
  // The same for any "<service>.<method>" with a bool reply.
  std::string Call(const std::string& service_method, const codec::Value& argument);
  // pairdeskRpc.OnMessageResult with the given fields.
  std::string SendResult(int64_t msg_id, int64_t result, const std::string& device_id = "",
                         uint8_t service_id = 28);
  // The answer to the result call sent before the reply (result_first), as CallLauncher.
  std::string ResultCallAnswer();
  // How many of the calls behind the result call (calls_behind_result) were answered before the host
  // replied to SendMessage.
  int CallsAnsweredBeforeReply() TB_EXCLUDES(mu_);

 private:
  void Serve();
  std::shared_ptr<framing::CallClient> WaitCallbacks() TB_EXCLUDES(mu_);
  Status OnSendMessage(int64_t* id) TB_EXCLUDES(mu_);

  const MiniHostOptions options_;
  std::string fingerprint_;
  std::unique_ptr<platform::TlsListener> listener_;
  std::thread thread_;
  std::thread serving_;

  Mutex mu_;
  CondVar changed_;  // callbacks_ or result_call_ set
  std::shared_ptr<platform::TlsConnection> conn_ TB_GUARDED_BY(mu_);
  std::shared_ptr<mux::MuxSession> session_ TB_GUARDED_BY(mu_);
  std::shared_ptr<framing::CallClient> callbacks_ TB_GUARDED_BY(mu_);
  std::shared_ptr<framing::PendingCall> result_call_ TB_GUARDED_BY(mu_);
  std::shared_ptr<bool> result_answer_ TB_GUARDED_BY(mu_);
  int answered_before_reply_ TB_GUARDED_BY(mu_) = 0;
};

}  // namespace tb::rpc::client::testing
