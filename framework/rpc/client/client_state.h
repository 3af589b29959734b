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

// Lock order: result_lock before state_lock.
struct ClientState {
  // Guards the references below. Held only to copy or replace a reference, never across a call.
  Mutex state_lock TB_ACQUIRED_AFTER(result_lock);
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

  // Held by SendMessage from before its call until the handler is filed, and by OnMessageResult
  // while it takes a handler out, so that a result that overtakes its call's reply still finds it.
  // That wait cannot last: SendMessage's caller reads its own reply (the call client has no reader
  // thread), which needs nothing from the thread that serves OnMessageResult.
  Mutex result_lock;
  std::map<int64_t, OnMessageResultFunc> results TB_GUARDED_BY(result_lock);
};

// The one client state of the process. Made on first use and deliberately never destroyed: the
// process ends with std::_Exit while session and handler threads may still use it.
ClientState& State();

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
