// A small fixed set of worker threads with a bounded queue of tasks: the program's threads are a
// budget, not something a peer can grow. A peer that sends work faster than the workers finish it
// meets a full queue, and whoever reads the peer's bytes stops reading (Submit blocks) until there is
// room, so the pressure goes back to the peer through the transport instead of into memory.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/base/mutex.h"

namespace tb {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // A pool named `name` (for diagnostics) of at most `workers` threads (at least 1) and a queue of at
  // most `queue_capacity` tasks waiting for a worker (at least 1). Threads start on demand, when a task
  // is queued and no started worker is idle, so a pool that never gets work costs no thread.
  WorkerPool(std::string name, size_t workers, size_t queue_capacity);
  // Owns threads that refer to it: neither copied nor moved.
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops the pool as Stop does. REQUIRES: not called on one of this pool's workers.
  ~WorkerPool();

  // Queues `task`, waiting while the queue is full. The wait ends with the first of: room in the
  // queue (queued, true), a stop request on `stop` (not queued, false) or the pool stopping (not
  // queued, false). A token already stopped queues nothing. Must not be called from one of this pool's own
  // workers with a stop token that nobody will trigger: a full queue then waits for the very worker that
  // waits (use TrySubmit). Any thread.
  bool Submit(Task task, const std::stop_token& stop = {}) TB_EXCLUDES(mu_);

  // Queues `task` if the queue has room and the pool is running; never waits. False: not queued.
  // Any thread, the pool's own workers included.
  bool TrySubmit(Task task) TB_EXCLUDES(mu_);

  // Stop and drain: later Submit and TrySubmit calls queue nothing and return false, a Submit waiting
  // for room returns false, every task already queued still runs, and the call returns once the
  // workers have finished them and ended. Idempotent. REQUIRES: not called on one of this pool's
  // workers (it would wait for itself).
  void Stop() TB_EXCLUDES(mu_);

  const std::string& name() const { return name_; }
  size_t max_workers() const { return max_workers_; }
  size_t queue_capacity() const { return queue_capacity_; }

  // Threads started since construction (never more than max_workers()); for tests and diagnostics.
  size_t workers_started() TB_EXCLUDES(mu_);
  // Tasks queued and not yet taken by a worker.
  size_t queued() TB_EXCLUDES(mu_);
  // Started workers waiting for a task.
  size_t idle_workers() TB_EXCLUDES(mu_);

 private:
  void Work() TB_EXCLUDES(mu_);
  bool QueueLocked(Task& task) TB_REQUIRES(mu_);  // REQUIRES: room in the queue

  // Constant after construction.
  const std::string name_;
  const size_t max_workers_;
  const size_t queue_capacity_;

  Mutex mu_;
  // Workers wait on it for a task or the stop; stopping_ and a queued task signal it.
  CondVar task_or_stop_;
  // Submitters wait on it for room or the stop; a taken task, stopping_ and a stop request on a
  // waiting submitter's token signal it.
  CondVar room_or_stop_;
  std::deque<Task> tasks_ TB_GUARDED_BY(mu_);
  // Started workers waiting for a task (a woken one counts until it takes one).
  size_t idle_ TB_GUARDED_BY(mu_) = 0;
  bool stopping_ TB_GUARDED_BY(mu_) = false;
  size_t started_ TB_GUARDED_BY(mu_) = 0;                // threads started, ever
  std::vector<std::thread> threads_ TB_GUARDED_BY(mu_);  // joined (and emptied) by Stop
};

}  // namespace tb
