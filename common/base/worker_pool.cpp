#include "common/base/worker_pool.h"

#include <algorithm>
#include <utility>

namespace tb {

WorkerPool::WorkerPool(std::string name, size_t workers, size_t queue_capacity)
    : name_(std::move(name)),
      max_workers_(std::max<size_t>(workers, 1)),
      queue_capacity_(std::max<size_t>(queue_capacity, 1)) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::QueueLocked(Task& task) {
  tasks_.push_back(std::move(task));
  // Every queued task needs an idle worker; start one when the idle ones are all spoken for.
  if (idle_ >= tasks_.size()) {
    task_or_stop_.notify_one();
  } else if (threads_.size() < max_workers_) {
    threads_.emplace_back([this] { Work(); });
    ++started_;
  }
  return true;
}

bool WorkerPool::Submit(Task task, const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  const bool room =
      room_or_stop_.wait(lock, stop, [this] { return stopping_ || tasks_.size() < queue_capacity_; });
  // A stop request wins over room that appeared at the same moment.
  if (!room || stopping_ || stop.stop_requested()) return false;
  return QueueLocked(task);
}

bool WorkerPool::TrySubmit(Task task) {
  std::lock_guard lock(mu_);
  if (stopping_ || tasks_.size() >= queue_capacity_) return false;
  return QueueLocked(task);
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);  // no thread starts once stopping_ is set
  }
  task_or_stop_.notify_all();
  room_or_stop_.notify_all();
  for (std::thread& t : threads) t.join();
}

size_t WorkerPool::workers_started() {
  std::lock_guard lock(mu_);
  return started_;
}

size_t WorkerPool::queued() {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

size_t WorkerPool::idle_workers() {
  std::lock_guard lock(mu_);
  return idle_;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    task_or_stop_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (tasks_.empty()) return;  // stopping, and the queue is drained
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    room_or_stop_.notify_one();
    lock.unlock();
    task();
    task = nullptr;  // what the task held is released before the worker waits again
    lock.lock();
  }
}

}  // namespace tb
