#include "framework/rpc/client/result_table.h"

#include <utility>

namespace tb::rpc::client::internal {

ResultTable::ResultTable(std::function<void(ResultRun)> start) : start_(std::move(start)) {}

void ResultTable::Lock() {
  MutexLock lock(mu_);
  lock_free_.Wait(lock, [this]() TB_REQUIRES(mu_) { return !held_; });
  held_ = true;
  result_lock_.Acquire();
}

// The lock is let go at most once, which the null pointer keeps (a second End or Fail, or the
// destructor after one, does nothing); the analysis sees the scope, not this pointer.
void ResultTable::Call::End(int64_t msg_id, OnMessageResultFunc handler) TB_NO_THREAD_SAFETY_ANALYSIS {
  if (table_ == nullptr) return;
  std::exchange(table_, nullptr)->Unlock(true, msg_id, std::move(handler));
}

void ResultTable::Call::Fail() TB_NO_THREAD_SAFETY_ANALYSIS {
  if (table_ == nullptr) return;
  std::exchange(table_, nullptr)->Unlock(false, 0, nullptr);
}

void ResultTable::Unlock(bool filed, int64_t msg_id, OnMessageResultFunc handler) {
  std::vector<ResultRun> runs;
  {
    MutexLock lock(mu_);
    if (filed) filed_[msg_id] = std::move(handler);
    // The results that came meanwhile, as if each had waited for the lock in turn.
    for (Parked& p : parked_) {
      if (ResultRun run = TakeLocked(p.msg_id, std::move(p.device_id), p.service_id, p.result); run.handler) {
        runs.push_back(std::move(run));
      }
    }
    parked_.clear();
    parked_ids_.clear();
    parked_bytes_ = 0;
    held_ = false;
    result_lock_.Release();
    lock_free_.NotifyAll();
  }
  for (ResultRun& run : runs) start_(std::move(run));
}

void ResultTable::TakeResult(const WebsocketMessage& msg) {
  ResultRun run;
  {
    MutexLock lock(mu_);
    // With parking full the result waits for the lock, as it would with no parking at all. Empty
    // parking always takes one result, however large: a message is at most 4 MiB, so that one stays
    // bounded too, and a host that sends one honest result never waits behind its own reply.
    lock_free_.Wait(lock, [&]() TB_REQUIRES(mu_) {
      return !held_ || parked_ids_.contains(msg.MsgId) || parked_.empty() ||
             parked_bytes_ + Charge(msg) <= kParkedResultsBudget;
    });
    if (held_) {
      if (parked_ids_.insert(msg.MsgId).second) {
        parked_.push_back({msg.DeviceId, msg.ServiceId, msg.MsgId, msg.Result});
        parked_bytes_ += Charge(msg);
      }
      return;
    }
    run = TakeLocked(msg.MsgId, msg.DeviceId, msg.ServiceId, msg.Result);
  }
  if (run.handler) start_(std::move(run));
}

ResultRun ResultTable::TakeLocked(int64_t msg_id, std::string device_id, uint8_t service_id, int64_t result) {
  ResultRun run{nullptr, std::move(device_id), service_id, msg_id, result};
  if (auto it = filed_.find(msg_id); it != filed_.end()) {
    run.handler = std::move(it->second);
    filed_.erase(it);
  }
  return run;
}

void ResultTable::Clear() {
  MutexLock lock(mu_);
  filed_.clear();
  parked_.clear();
  parked_ids_.clear();
  parked_bytes_ = 0;
}

std::vector<int64_t> ResultTable::FiledIds() {
  MutexLock lock(mu_);
  std::vector<int64_t> ids;
  ids.reserve(filed_.size());
  for (const auto& [id, handler] : filed_) ids.push_back(id);
  return ids;
}

}  // namespace tb::rpc::client::internal
