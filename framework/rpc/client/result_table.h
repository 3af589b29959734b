// The result table and the result lock: which handler a host's OnMessageResult call runs, and when.
//
// SendMessage holds the result lock from before its call until the handler is filed under the message
// id that the host returned, so that a result that overtakes its call's reply still finds its handler.
// The thread that serves the host's calls must not wait for that lock while there is another way:
// a result call waiting behind it stops every later call on the host's stream, and with them, once the
// session's receive budget fills, the very reply that the lock waits for. So a result that comes while
// the lock is held is parked, answered at once, and taken as if it had waited for the lock in turn
// when the call ends. Parking is bounded in bytes, and always has room for one result whatever its
// size; a result that finds it full waits for the lock as every result would without parking, which
// the call limit bounds. Such a wait costs the result only when the host also sends more than the
// session's receive budget (4 MiB) on its stream behind it, ahead of SendMessage's reply: the reply is
// then never read, the call times out and files no handler. A host must therefore send more than
// kParkedResultsBudget of other results and more than the receive budget of further calls, both before
// the reply, to lose a result; an honest host sends one result and loses nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "framework/rpc/records.h"

namespace tb::rpc::client::internal {

// What parked results may hold at once: each is charged its device id plus kParkedResultCharge bytes,
// so 1,024 results with empty device ids fit; the first result parks even when its charge alone is
// larger. The program sends one message, so an honest host parks one result; the bound only stops a
// host flooding results for other ids from growing memory.
inline constexpr size_t kParkedResultsBudget = size_t{64} << 10;
inline constexpr size_t kParkedResultCharge = 64;

// One handler run: the handler and the arguments from the result message.
struct ResultRun {
  OnMessageResultFunc handler;
  std::string device_id;
  uint8_t service_id = 0;
  int64_t msg_id = 0;
  int64_t result = 0;

  void operator()() const { handler(device_id, service_id, msg_id, result); }
};

class ResultTable {
 public:
  // `start` is handed every handler run that a result earns, outside the table's lock, on the thread
  // that took the result (the serving thread) or ended the call that it was parked behind.
  explicit ResultTable(std::function<void(ResultRun)> start);
  ResultTable(const ResultTable&) = delete;
  ResultTable& operator=(const ResultTable&) = delete;

  // The result lock as clang's analysis sees it: taking it twice on one thread, or calling Clear
  // while holding it, does not compile. Its state (held or not) lives under the table's mutex, since
  // parking depends on it.
  class TB_CAPABILITY("result lock") ResultLock {
   public:
    // Mark the taking and letting go for the analysis; `held_` is what waits and parking test.
    void Acquire() TB_ACQUIRE() {}
    void Release() TB_RELEASE() {}
  };

  // The result lock, held for one call from construction until End or Fail (destroying an unended
  // Call fails it). Constructing waits while another call holds it (two calls never overlap). End
  // files `handler` under `msg_id` (replacing any handler there) and lets go; Fail lets go without
  // filing. Either way the results parked meanwhile are then taken in arrival order, and those that
  // found a handler are started.
  class TB_SCOPED_CAPABILITY Call {
   public:
    explicit Call(ResultTable& table) TB_ACQUIRE(table.result_lock_) : table_(&table) { table.Lock(); }
    Call(const Call&) = delete;  // one call holds the lock once
    Call& operator=(const Call&) = delete;
    ~Call() TB_RELEASE() { Fail(); }

    // Not marked as releasing: the analysis takes the lock as held to the end of the Call's scope,
    // which errs only on the safe side (taking it again in that scope does not compile).
    void End(int64_t msg_id, OnMessageResultFunc handler);
    void Fail();

   private:
    ResultTable* table_;  // null once ended
  };

  // A result from the host. With the lock free, takes the handler filed under msg.MsgId out of the
  // table and starts it (nothing runs when none is filed). With the lock held, parks the result (the
  // first for each message id: a later one would find its handler gone) and returns at once; with
  // parking full (not empty, and this result's charge past the budget), waits for the lock first.
  // Any thread.
  void TakeResult(const WebsocketMessage& msg) TB_EXCLUDES(mu_);

  // Forgets every filed handler and parked result: a new connection starts with an empty table. Call
  // while no call holds the lock.
  void Clear() TB_EXCLUDES(mu_, result_lock_);

  // Message ids with a filed handler, in order (for tests and diagnostics).
  std::vector<int64_t> FiledIds() TB_EXCLUDES(mu_);

 private:
  struct Parked {
    std::string device_id;
    uint8_t service_id = 0;
    int64_t msg_id = 0;
    int64_t result = 0;
  };
  static size_t Charge(const WebsocketMessage& msg) { return kParkedResultCharge + msg.DeviceId.size(); }
  ResultRun TakeLocked(int64_t msg_id, std::string device_id, uint8_t service_id, int64_t result)
      TB_REQUIRES(mu_);
  // Take and let go of the result lock (for Call alone).
  void Lock() TB_ACQUIRE(result_lock_) TB_EXCLUDES(mu_);
  void Unlock(bool filed, int64_t msg_id, OnMessageResultFunc handler) TB_RELEASE(result_lock_)
      TB_EXCLUDES(mu_);

  const std::function<void(ResultRun)> start_;

  ResultLock result_lock_;
  Mutex mu_;
  CondVar lock_free_;                     // held_ went false
  bool held_ TB_GUARDED_BY(mu_) = false;  // whether a Call holds the result lock
  std::map<int64_t, OnMessageResultFunc> filed_ TB_GUARDED_BY(mu_);
  std::vector<Parked> parked_ TB_GUARDED_BY(mu_);  // in arrival order
  std::set<int64_t> parked_ids_ TB_GUARDED_BY(mu_);
  size_t parked_bytes_ TB_GUARDED_BY(mu_) = 0;
};

}  // namespace tb::rpc::client::internal
