#include "common/base/worker_pool.h"

#include <algorithm>
#include <stop_token>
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
    task_or_stop_.NotifyOne();
  } else if (threads_.size() < max_workers_) {
    threads_.emplace_back([this] { Work(); });
    ++started_;
  }
  return true;
}

bool WorkerPool::Submit(Task task, const std::stop_token& stop) {
  // A stop request wakes this submitter. The callback takes the lock before it signals, so the wake
  // cannot fall between the test below and the wait; it is made before the lock is taken, since a
  // token stopped already runs it at once, here. Declared first, it outlives the lock.
  const std::stop_callback wake(stop, [this]() TB_EXCLUDES(mu_) {
    MutexLock wake_lock(mu_);
    room_or_stop_.NotifyAll();
  });
  MutexLock lock(mu_);
  while (!stopping_ && !stop.stop_requested() && tasks_.size() >= queue_capacity_) room_or_stop_.Wait(lock);
  // A stop request wins over room that appeared at the same moment.
  if (stopping_ || stop.stop_requested()) return false;
  return QueueLocked(task);
}

bool WorkerPool::TrySubmit(Task task) {
  MutexLock lock(mu_);
  if (stopping_ || tasks_.size() >= queue_capacity_) return false;
  return QueueLocked(task);
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);  // no thread starts once stopping_ is set
  }
  task_or_stop_.NotifyAll();
  room_or_stop_.NotifyAll();
  for (std::thread& t : threads) t.join();
}

size_t WorkerPool::workers_started() {
  MutexLock lock(mu_);
  return started_;
}

size_t WorkerPool::queued() {
  MutexLock lock(mu_);
  return tasks_.size();
}

size_t WorkerPool::idle_workers() {
  MutexLock lock(mu_);
  return idle_;
}

void WorkerPool::Work() {
  MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    while (tasks_.empty() && !stopping_) task_or_stop_.Wait(lock);
    --idle_;
    if (tasks_.empty()) return;  // stopping, and the queue is drained
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    room_or_stop_.NotifyOne();
    lock.Unlock();
    task();
    task = nullptr;  // what the task held is released before the worker waits again
    lock.Lock();
  }
}

}  // namespace tb
