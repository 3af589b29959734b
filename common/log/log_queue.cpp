#include "common/log/log_queue.h"

#include <utility>

namespace tb::log {

LogQueue::LogQueue(size_t capacity) : slots_(capacity > 0 ? capacity : 1) {}

bool LogQueue::TryPush(LogItem& item) {
  std::unique_lock lock(mu_);
  if (count_ == slots_.size()) return false;
  slots_[(head_ + count_) % slots_.size()] = std::move(item);
  ++count_;
  const bool wake = consumers_waiting_ > 0;
  lock.unlock();
  if (wake) entry_or_stop_.notify_one();
  return true;
}

void LogQueue::Push(LogItem item) {
  std::unique_lock lock(mu_);
  const auto has_room = [this] { return count_ < slots_.size(); };
  ++producers_waiting_;
  room_.wait(lock, has_room);
  --producers_waiting_;
  slots_[(head_ + count_) % slots_.size()] = std::move(item);
  ++count_;
  const bool wake = consumers_waiting_ > 0;
  lock.unlock();
  if (wake) entry_or_stop_.notify_one();
}

LogItem LogQueue::TakeLocked() {
  LogItem item = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return item;
}

std::optional<LogItem> LogQueue::PopUnlessStopped(const StopSignal& stop) {
  std::unique_lock lock(mu_);
  const auto entry_or_stopped = [&] { return count_ > 0 || stop.fired(); };
  if (!entry_or_stopped()) {
    ++consumers_waiting_;
    entry_or_stop_.wait(lock, entry_or_stopped);
    --consumers_waiting_;
  }
  if (stop.fired()) return std::nullopt;
  LogItem item = TakeLocked();
  const bool wake = producers_waiting_ > 0;
  lock.unlock();
  if (wake) room_.notify_one();
  return item;
}

std::optional<LogItem> LogQueue::TryPop() {
  std::unique_lock lock(mu_);
  if (count_ == 0) return std::nullopt;
  LogItem item = TakeLocked();
  const bool wake = producers_waiting_ > 0;
  lock.unlock();
  if (wake) room_.notify_one();
  return item;
}

void LogQueue::Stop(StopSignal& stop) {
  {
    // Fired under the lock so that a consumer between its predicate check and its sleep cannot miss it.
    std::lock_guard lock(mu_);
    stop.fired_.store(true, std::memory_order_release);
  }
  entry_or_stop_.notify_all();
}

size_t LogQueue::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace tb::log
