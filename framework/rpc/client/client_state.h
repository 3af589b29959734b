// The process-wide client state behind Connect, SendMessage, Disconnect and the callback service.
// Internal to the RPC client (and its tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/guarded.h"
#include "base/status.h"
#include "framework/rpc/client/callback.h"
#include "framework/rpc/client/client.h"
#include "framework/rpc/client/result_table.h"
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

// What Connect sets up, as references: reached only through ClientState::links' lock, which is held
// only to copy or replace a reference, never across a call.
struct Links {
  // Set by Connect after the dial; Disconnect clears it.
  std::shared_ptr<platform::TlsConnection> channel;
  // Kept so that it is never destroyed mid-run.
  std::shared_ptr<mux::MuxSession> session;
  std::string session_id;  // the "sid" of the handshake answer
  // Absent means "not connected".
  std::shared_ptr<framing::CallClient> rpc_client;
  // Serves the host's stream; Disconnect drains it.
  std::shared_ptr<framing::CallServer> rpc_server;
};

struct ClientState {
  ClientState();

  Guarded<Links> links;

  // The service-id and action tables: replaced whole by Connect (empty) and by tests.
  HandlerTablesSlot tables;
  // The result table and the result lock (result_table.h). Neither the result lock nor the table's
  // own lock is ever taken with the links' lock held, nor that lock with either of them held:
  // SendMessage copies what it needs from the links before it takes the result lock.
  ResultTable results;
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
Status ConnectWithLimits(const rpc::Context& context, OnDisconnectFunc disconnect, const Limits& limits);

// The limit each later rpcCall gets; set by ConnectWithLimits.
std::chrono::milliseconds CallLimit();

// Replaces the service-id and action tables (no operation of the program files handlers; tests do).
inline void ReplaceHandlerTables(HandlerTables tables) { State().tables.Replace(std::move(tables)); }

}  // namespace tb::rpc::client::internal
