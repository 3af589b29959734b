// The callback service that the host service calls on the stream it opens, registered under the
// service name "pairdeskRpc": pairdeskRpc.OnBroadcast, pairdeskRpc.OnMessage and
// pairdeskRpc.OnMessageResult. Each looks up its handlers in the client state, starts each one on a
// thread of its own without waiting for it, and answers true with no error.
#pragma once

#include "common/base/status.h"
#include "framework/rpc/records.h"

namespace tb::framing {
class Service;
}

namespace tb::rpc::client {

// No state of its own: everything lives in the process-wide client state. The RPC server runs each
// incoming call on a thread of its own, so the methods may run at the same time.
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
