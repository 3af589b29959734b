// The process-wide client state behind Connect, SendMessage, Disconnect and the callback service.
// Internal to the RPC client (and its tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "framework/rpc/client/client.h"
#include "framework/rpc/records.h"

namespace tb::platform {
class TlsConnection;
}
namespace tb::mux {
class MuxSession;
}
namespace tb::framing {
class CallClient;
class CallServer;
}  // namespace tb::framing

namespace tb::rpc::client::internal {

// The service-id and action tables: filled before the serving thread starts, read without a lock
// afterwards and never changed (Connect replaces them whole with a new object).
struct HandlerTables {
  std::map<uint8_t, OnMessageFunc> services;
  std::map<std::string, std::vector<OnBroadcastFunc>> actions;
};

// Lock order: results_mu before state_lock.
struct ClientState {
  // Guards the references below. Held only to copy or replace a reference, never across a call.
  Mutex state_lock;
  // Set by Connect after the dial; Disconnect clears it.
  std::shared_ptr<platform::TlsConnection> channel TB_GUARDED_BY(state_lock);
  // Kept so that it is never destroyed mid-run.
  std::shared_ptr<mux::MuxSession> session TB_GUARDED_BY(state_lock);
  std::string session_id TB_GUARDED_BY(state_lock);  // the "sid" of the handshake answer
  // Absent means "not connected".
  std::shared_ptr<framing::CallClient> rpc_client TB_GUARDED_BY(state_lock);
  // Serves the host's stream; Disconnect drains it.
  std::shared_ptr<framing::CallServer> rpc_server TB_GUARDED_BY(state_lock);
  std::shared_ptr<const HandlerTables> tables TB_GUARDED_BY(state_lock) = std::make_shared<HandlerTables>();

  // The result lock. SendMessage holds it from before its call until the call's handler is filed, so
  // that a result that overtakes its call's reply still finds the handler. It is a flag rather than a
  // mutex held across the call: the thread that serves the host's calls must never wait for it, or a
  // result call waiting behind the lock would stop every later call on the host's stream, and with
  // them (once the session's receive budget fills) the very reply that the lock waits for. A result
  // that arrives while the lock is held is parked and handed over, in arrival order, when SendMessage
  // files its handler and lets go.
  Mutex results_mu TB_ACQUIRED_BEFORE(state_lock);
  CondVar result_lock_free;  // result_lock_held went false
  bool result_lock_held TB_GUARDED_BY(results_mu) = false;
  std::map<int64_t, OnMessageResultFunc> results TB_GUARDED_BY(results_mu);
  // Results that came while the lock was held: the first for each message id (a later one for the
  // same id would find its handler gone), at most kMaxParkedResults ids.
  std::vector<WebsocketMessage> parked TB_GUARDED_BY(results_mu);
};

// Message ids whose early results are kept while SendMessage's call is under way. The program sends
// one message, so a host needs one; the bound keeps a host that floods results for other ids from
// growing memory without end (results beyond it are dropped, as results without a handler are).
inline constexpr size_t kMaxParkedResults = 1024;

// The one client state of the process. Made on first use and deliberately never destroyed: the
// process ends with std::_Exit while session and handler threads may still use it.
ClientState& State();

// Takes the result handler filed under `msg_id` out of the table (an empty function when none was).
OnMessageResultFunc TakeResultHandlerLocked(ClientState& state, int64_t msg_id) TB_REQUIRES(state.results_mu);
// Keeps a result that came while the result lock was held, for SendMessage to hand over.
void ParkResultLocked(ClientState& state, const WebsocketMessage& msg) TB_REQUIRES(state.results_mu);

// Time limits of Connect and of each synchronous call; the public constants in client.h are the
// program's values, tests pass shorter ones.
struct Limits {
  std::chrono::milliseconds dial{kDialTimeout};
  std::chrono::milliseconds answer{kAnswerTimeout};
  std::chrono::milliseconds host_stream{kHostStreamTimeout};
  std::chrono::milliseconds call{kCallTimeout};
};

// Connect with explicit time limits (Connect uses the program's).
Status ConnectWithLimits(int64_t port, const std::string& fp, const std::string& module,
                         const std::string& token, OnDisconnectFunc disconnect, const Limits& limits);

// The limit each later rpcCall gets; set by ConnectWithLimits.
std::chrono::milliseconds CallLimit();

// Replaces the service-id and action tables (no operation of the program files handlers; tests do).
void ReplaceHandlerTables(HandlerTables tables);

}  // namespace tb::rpc::client::internal
