#include "common/log/log_queue.h"

#include <utility>

namespace tb::log {

LogQueue::LogQueue(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

void LogQueue::PutLocked(LogItem&& item) {
  // Slots are made as entries first need them: until the ring first fills, the next free place is
  // always the end of the vector (nothing has wrapped yet), and from then on every slot exists.
  const size_t at = (head_ + count_) % capacity_;
  if (at == slots_.size()) {
    slots_.push_back(std::move(item));
  } else {
    slots_[at] = std::move(item);
  }
  ++count_;
}

bool LogQueue::TryPush(LogItem& item) {
  MutexLock lock(mu_);
  if (count_ == capacity_) return false;
  PutLocked(std::move(item));
  const bool wake = consumers_waiting_ > 0;
  lock.Unlock();
  if (wake) entry_or_stop_.NotifyOne();
  return true;
}

bool LogQueue::PushUntil(LogItem& item, std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  ++producers_waiting_;
  bool room = true;
  while (count_ == capacity_) {
    if (!room_.WaitUntil(lock, deadline) && count_ == capacity_) {
      room = false;
      break;
    }
  }
  --producers_waiting_;
  if (!room) return false;
  PutLocked(std::move(item));
  const bool wake = consumers_waiting_ > 0;
  lock.Unlock();
  if (wake) entry_or_stop_.NotifyOne();
  return true;
}

LogItem LogQueue::TakeLocked() {
  LogItem item = std::move(slots_[head_]);
  head_ = (head_ + 1) % capacity_;
  --count_;
  return item;
}

std::optional<LogItem> LogQueue::PopUnlessStopped(const StopSignal& stop) {
  MutexLock lock(mu_);
  if (count_ == 0 && !stop.fired()) {
    ++consumers_waiting_;
    while (count_ == 0 && !stop.fired()) entry_or_stop_.Wait(lock);
    --consumers_waiting_;
  }
  if (stop.fired()) return std::nullopt;
  LogItem item = TakeLocked();
  const bool wake = producers_waiting_ > 0;
  lock.Unlock();
  if (wake) room_.NotifyOne();
  return item;
}

std::optional<LogItem> LogQueue::TryPop() {
  MutexLock lock(mu_);
  if (count_ == 0) return std::nullopt;
  LogItem item = TakeLocked();
  const bool wake = producers_waiting_ > 0;
  lock.Unlock();
  if (wake) room_.NotifyOne();
  return item;
}

void LogQueue::Stop(StopSignal& stop) {
  {
    // Fired under the lock so that a consumer between its predicate check and its sleep cannot miss it.
    MutexLock lock(mu_);
    stop.fired_.store(true, std::memory_order_release);
  }
  entry_or_stop_.NotifyAll();
}

size_t LogQueue::size() const {
  MutexLock lock(mu_);
  return count_;
}

}  // namespace tb::log
