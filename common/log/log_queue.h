// The log queue: a bounded first-in first-out queue of log entries, safe for many producers and for
// more than one consumer at a time (an old consumer thread may still be draining while its successor
// starts).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace tb::log {

// One queued entry.
struct LogItem {
  int64_t level = 0;                           // stored for completeness; the consumer does not look at it
  std::string content;                         // the finished line, without a line end
  std::chrono::system_clock::time_point time;  // when the entry was made: names and rotates files
};

// A consumer's stop signal: one-shot, fired through LogQueue::Stop so that a consumer waiting in
// PopUnlessStopped wakes up.
class StopSignal {
 public:
  bool fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  friend class LogQueue;
  std::atomic<bool> fired_{false};
};

class LogQueue {
 public:
  explicit LogQueue(size_t capacity);

  // Copying a queue of waiting threads has no meaning.
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Takes the entry when there is room and returns true; otherwise returns false at once and leaves
  // item untouched (it is moved from only on success).
  bool TryPush(LogItem& item) TB_EXCLUDES(mu_);

  // Takes the entry, waiting while the queue is full, until `deadline` at the latest. True when it was
  // taken; false when the deadline passed with the queue still full, and then item is left untouched
  // (as with TryPush). A consumer that takes an entry (PopUnlessStopped or TryPop) wakes one waiter.
  bool PushUntil(LogItem& item, std::chrono::steady_clock::time_point deadline) TB_EXCLUDES(mu_);

  // Waits until an entry is queued or stop has fired. Returns the oldest entry, or nothing once stop
  // has fired: a fired signal wins over waiting entries, which stay queued for the next consumer.
  std::optional<LogItem> PopUnlessStopped(const StopSignal& stop) TB_EXCLUDES(mu_);

  // Returns the oldest entry, or nothing at once when the queue is empty.
  std::optional<LogItem> TryPop() TB_EXCLUDES(mu_);

  // Fires stop and wakes every consumer waiting on this queue.
  void Stop(StopSignal& stop) TB_EXCLUDES(mu_);

  size_t size() const TB_EXCLUDES(mu_);
  size_t capacity() const { return capacity_; }

 private:
  void PutLocked(LogItem&& item) TB_REQUIRES(mu_);  // there must be room
  LogItem TakeLocked() TB_REQUIRES(mu_);

  const size_t capacity_;
  mutable Mutex mu_;
  // Ring buffer of capacity() slots, grown as entries first arrive: a run that logs little never
  // touches the memory of a thousand empty entries (64 KB, all resident once constructed).
  std::vector<LogItem> slots_ TB_GUARDED_BY(mu_);
  size_t head_ TB_GUARDED_BY(mu_) = 0;   // index of the oldest entry
  size_t count_ TB_GUARDED_BY(mu_) = 0;  // entries queued
  // Waiters are counted so that the common push and pop skip the notify system call when nobody
  // sleeps.
  size_t consumers_waiting_ TB_GUARDED_BY(mu_) = 0;
  size_t producers_waiting_ TB_GUARDED_BY(mu_) = 0;
  CondVar entry_or_stop_;  // signalled when an entry arrives or a stop signal fires
  CondVar room_;           // signalled when an entry leaves
};

}  // namespace tb::log
