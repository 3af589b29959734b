/*
 * Turns the host's incoming calls into handler runs. Broadcasts and messages find their handlers
 * in the current table set and pass them to StartHandler, while results go to the result table. A
 * call that matches no handler still answers true.
 */
#include "framework/rpc/client/callback.h"

#include <memory>
#include <utility>

#include "common/log/log.h"
#include "framework/rpc/framing/call_server.h"

namespace tb::rpc::client {

void StartHandler(std::function<void()> run) { framing::RunAfterReply(std::move(run)); }

Status Callback::OnBroadcast(const BroadcastMessage& msg, bool* reply) {
  // Holding this pointer keeps the set alive through the loop even if Replace publishes another
  // meanwhile.
  const std::shared_ptr<const internal::HandlerTables> tables = tables_.Get();
  if (auto it = tables->actions.find(msg.Action); it != tables->actions.end()) {
    for (const OnBroadcastFunc& handler : it->second) {
      if (!handler) continue;
      // The run may start after this call has returned, so it captures copies rather than
      // references into msg.
      StartHandler([handler, action = msg.Action, data = msg.Data] { handler(action, data); });
    }
  }
  *reply = true;
  return Status::Ok();
}

Status Callback::OnMessage(const WebsocketMessage& msg, bool* reply) {
  log::D("RpcClient", "OnMessage %s", msg.Data);
  const std::shared_ptr<const internal::HandlerTables> tables = tables_.Get();
  // An entry with an empty function counts as no handler, since calling one would throw.
  if (auto it = tables->services.find(msg.ServiceId); it != tables->services.end() && it->second) {
    StartHandler([handler = it->second, msg] {
      handler(msg.DeviceId, msg.ServiceId, msg.LocalIp, msg.RemoteIp, msg.Data);
    });
  }
  *reply = true;
  return Status::Ok();
}

Status Callback::OnMessageResult(const WebsocketMessage& msg, bool* reply) {
  log::D("RpcClient", "OnMessageResult msgId:%d, result:%d", msg.MsgId, msg.Result);
  results_.TakeResult(msg);
  *reply = true;
  return Status::Ok();
}

framing::Service CallbackService(internal::ResultTable& results, const internal::HandlerTablesSlot& tables) {
  auto receiver = std::make_shared<Callback>(results, tables);
  framing::Service service;
  service.Method("OnBroadcast", receiver, &Callback::OnBroadcast)
      .Method("OnMessage", receiver, &Callback::OnMessage)
      .Method("OnMessageResult", receiver, &Callback::OnMessageResult);
  return service;
}

}  // namespace tb::rpc::client
