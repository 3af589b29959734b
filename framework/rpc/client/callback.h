// The callback service that the host service calls on the stream it opens, registered under the
// service name "pairdeskRpc": pairdeskRpc.OnBroadcast, pairdeskRpc.OnMessage and
// pairdeskRpc.OnMessageResult. Each looks up its handlers, starts each run to follow its reply on the
// serving thread (framing::RunAfterReply), and answers true with no error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "framework/rpc/client/result_table.h"
#include "framework/rpc/records.h"

namespace tb::framing {
class Service;
}

namespace tb::rpc::client {

namespace internal {

// The service-id and action tables. A set of tables is never changed once published: replacing them
// publishes a new set, so a call reads whichever set it took, whole, without holding a lock.
struct HandlerTables {
  std::map<uint8_t, OnMessageFunc> services;
  std::map<std::string, std::vector<OnBroadcastFunc>> actions;
};

class HandlerTablesSlot {
 public:
  std::shared_ptr<const HandlerTables> Get() const TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return tables_;
  }
  void Replace(HandlerTables tables) TB_EXCLUDES(mu_) {
    auto fresh = std::make_shared<const HandlerTables>(std::move(tables));
    MutexLock lock(mu_);
    tables_ = std::move(fresh);
  }

 private:
  mutable Mutex mu_;  // guards the pointer only; the tables it points to are immutable
  std::shared_ptr<const HandlerTables> tables_ TB_GUARDED_BY(mu_) = std::make_shared<const HandlerTables>();
};

}  // namespace internal

// Runs the incoming calls handed to it by the RPC server (one at a time, on the serving thread). A
// handler starts right after the reply of the call that earned it, on that thread, so a handler that
// waits holds up the next incoming call (the program's one handler fills a one-slot queue and returns).
// A result that came while SendMessage's call held the result lock starts instead on SendMessage's
// thread, right after its handler is filed (result_table.h).
class Callback {
 public:
  // Both outlive the service (they belong to the process-wide client state).
  Callback(internal::ResultTable& results, const internal::HandlerTablesSlot& tables)
      : results_(results), tables_(tables) {}

  // Starts each handler filed under msg.Action, in list order, skipping absent ones. Logs nothing;
  // takes the handler tables' lock only to copy the pointer to the current set.
  Status OnBroadcast(const BroadcastMessage& msg, bool* reply);
  // Logs "OnMessage %s" with msg.Data, then starts the handler filed under msg.ServiceId, if any.
  Status OnMessage(const WebsocketMessage& msg, bool* reply);
  // Logs "OnMessageResult msgId:%d, result:%d", then hands the result to the result table, which
  // starts the handler filed under msg.MsgId with this message's device id, service id, message id
  // and result (at once, or once SendMessage's call has filed its handler).
  Status OnMessageResult(const WebsocketMessage& msg, bool* reply);

 private:
  internal::ResultTable& results_;
  const internal::HandlerTablesSlot& tables_;
};

// Starts a handler run: after the reply of the call being served on this thread, or at once on any
// other thread (framing::RunAfterReply).
void StartHandler(std::function<void()> run);

// The service description with the three methods bound, ready to register as "pairdeskRpc".
framing::Service CallbackService(internal::ResultTable& results, const internal::HandlerTablesSlot& tables);

}  // namespace tb::rpc::client
