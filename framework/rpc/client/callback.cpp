#include "framework/rpc/client/callback.h"

#include <memory>

#include "common/log/log.h"
#include "framework/rpc/client/client_state.h"
#include "framework/rpc/framing/call_server.h"

namespace tb::rpc::client {
namespace {

// Handler runs are handed to the handler workers without waiting: the caller answers at once. When
// kHandlerQueue runs already wait, the run is dropped with a log line: it is queued from a call
// worker, which must never wait for room (the handler workers do not wait for call workers, but a
// call worker blocked here would stop the calls that the host is owed replies for).
template <typename Fn>
void StartHandler(Fn fn) {
  if (!internal::HandlerWorkers().TrySubmit(std::move(fn))) {
    log::W("RpcClient", "handler queue full (%d waiting), handler run dropped",
           static_cast<int>(kHandlerQueue));
  }
}

}  // namespace

namespace internal {

WorkerPool& HandlerWorkers() {
  // Never destroyed, like the client state: the process ends with std::_Exit while it may still run.
  static auto* const pool = new WorkerPool("rpc-handlers", kHandlerWorkers, kHandlerQueue);
  return *pool;
}

}  // namespace internal

Status Callback::OnBroadcast(const BroadcastMessage& msg, bool* reply) {
  std::shared_ptr<const internal::HandlerTables> tables;
  {
    std::lock_guard lock(internal::State().state_lock);
    tables = internal::State().tables;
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
  std::shared_ptr<const internal::HandlerTables> tables;
  {
    std::lock_guard lock(internal::State().state_lock);
    tables = internal::State().tables;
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
  std::lock_guard lock(state.result_lock);
  OnMessageResultFunc handler;
  if (auto it = state.results.find(msg.MsgId); it != state.results.end()) {
    handler = std::move(it->second);
    state.results.erase(it);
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
