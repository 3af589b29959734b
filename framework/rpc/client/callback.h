// The callback service that the host service calls on the stream it opens, registered under the
// service name "pairdeskRpc": pairdeskRpc.OnBroadcast, pairdeskRpc.OnMessage and
// pairdeskRpc.OnMessageResult. Each looks up its handlers in the client state, hands each run to the
// handler workers without waiting for it, and answers true with no error.
#pragma once

#include <cstddef>

#include "common/base/status.h"
#include "common/base/worker_pool.h"
#include "framework/rpc/records.h"

namespace tb::framing {
class Service;
}

namespace tb::rpc::client {

// Handler runs go to a process-wide pool of kHandlerWorkers threads with room for kHandlerQueue runs
// waiting. The program's only handler (the hand-off's result handler) fills a one-slot queue and
// returns, so 2 workers never fall behind an honest host; 64 waiting runs is far more than one hand-off
// produces, and a host sending results without end meets the cap instead of making threads.
// A run that finds the queue full is dropped, with the level-3 log line
// "handler queue full (64 waiting), handler run dropped".
inline constexpr size_t kHandlerWorkers = 2;
inline constexpr size_t kHandlerQueue = 64;

namespace internal {
// The handler workers; made on first use and never destroyed (see ClientState).
WorkerPool& HandlerWorkers();
}  // namespace internal

// No state of its own: everything lives in the process-wide client state. The RPC server runs incoming
// calls on its call workers, so the methods may run at the same time.
class Callback {
 public:
  // Starts each handler filed under msg.Action, in list order, skipping absent ones. Logs nothing
  // and takes no lock.
  Status OnBroadcast(const BroadcastMessage& msg, bool* reply);
  // Logs "OnMessage %s" with msg.Data, then starts the handler filed under msg.ServiceId, if any.
  Status OnMessage(const WebsocketMessage& msg, bool* reply);
  // Logs "OnMessageResult msgId:%d, result:%d", then, under the result lock, takes the handler filed
  // under msg.MsgId out of the result table and starts it with this message's device id, service id,
  // message id and result.
  Status OnMessageResult(const WebsocketMessage& msg, bool* reply);
};

// The service description with the three methods bound, ready to register as "pairdeskRpc".
framing::Service CallbackService();

}  // namespace tb::rpc::client
