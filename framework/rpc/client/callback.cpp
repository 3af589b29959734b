#include "framework/rpc/client/callback.h"

#include <memory>

#include "base/mutex.h"
#include "common/log/log.h"
#include "framework/rpc/client/client_state.h"
#include "framework/rpc/framing/call_server.h"

namespace tb::rpc::client {
namespace {

// Handlers run after the reply of the call that starts them, on the serving thread: the host's call
// is answered without waiting for them, and no thread or queue is needed for them.
template <typename Fn>
void StartHandler(Fn fn) {
  framing::RunAfterReply(std::move(fn));
}

}  // namespace

Status Callback::OnBroadcast(const BroadcastMessage& msg, bool* reply) {
  internal::ClientState& state = internal::State();
  std::shared_ptr<const internal::HandlerTables> tables;
  {
    MutexLock lock(state.state_lock);
    tables = state.tables;
  }
  if (auto it = tables->actions.find(msg.Action); it != tables->actions.end()) {
    for (const OnBroadcastFunc& handler : it->second) {
      if (!handler) continue;
      StartHandler([handler, action = msg.Action, data = msg.Data] { handler(action, data); });
    }
  }
  *reply = true;
  return Status::Ok();
}

Status Callback::OnMessage(const WebsocketMessage& msg, bool* reply) {
  log::D("RpcClient", "OnMessage %s", msg.Data);
  internal::ClientState& state = internal::State();
  std::shared_ptr<const internal::HandlerTables> tables;
  {
    MutexLock lock(state.state_lock);
    tables = state.tables;
  }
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
  internal::ClientState& state = internal::State();
  OnMessageResultFunc handler;
  {
    MutexLock lock(state.results_mu);
    if (state.result_lock_held) {
      // SendMessage's call is under way: the result waits for its handler to be filed.
      internal::ParkResultLocked(state, msg);
      *reply = true;
      return Status::Ok();
    }
    handler = internal::TakeResultHandlerLocked(state, msg.MsgId);
  }
  if (handler) {
    StartHandler(
        [handler = std::move(handler), msg] { handler(msg.DeviceId, msg.ServiceId, msg.MsgId, msg.Result); });
  }
  *reply = true;
  return Status::Ok();
}

framing::Service CallbackService() {
  auto receiver = std::make_shared<Callback>();
  framing::Service service;
  service.Method("OnBroadcast", receiver, &Callback::OnBroadcast)
      .Method("OnMessage", receiver, &Callback::OnMessage)
      .Method("OnMessageResult", receiver, &Callback::OnMessageResult);
  return service;
}

}  // namespace tb::rpc::client
