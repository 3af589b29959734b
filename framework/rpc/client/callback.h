// The callback service that the host service calls on the stream it opens, registered under the
// service name "pairdeskRpc": pairdeskRpc.OnBroadcast, pairdeskRpc.OnMessage and
// pairdeskRpc.OnMessageResult. Each looks up its handlers in the client state, files each run to follow
// its reply on the serving thread (framing::RunAfterReply), and answers true with no error.
#pragma once

#include "base/status.h"
#include "framework/rpc/records.h"

namespace tb::framing {
class Service;
}

namespace tb::rpc::client {

// No state of its own: everything lives in the process-wide client state. The RPC server runs the
// incoming calls one at a time on the serving thread; a handler runs there too, right after the reply
// of the call that started it has been written, so a handler that waits holds up the next incoming
// call (the program's one handler fills a one-slot queue and returns).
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
