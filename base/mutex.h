// A mutex whose lock rules the compiler checks. With clang and -Wthread-safety, reading or writing a
// member marked TB_GUARDED_BY(mu_) without holding mu_, or calling a function marked TB_REQUIRES(mu_)
// without it, is a compile error; under other compilers the attributes are empty and the types are
// thin wrappers over std::mutex and std::condition_variable.
//
//   class Counter {
//    public:
//     void Add(int n) TB_EXCLUDES(mu_) { MutexLock lock(mu_); total_ += n; }
//    private:
//     Mutex mu_;
//     int total_ TB_GUARDED_BY(mu_) = 0;
//   };
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TB_THREAD_ANNOTATION(x)
#endif

#define TB_CAPABILITY(x) TB_THREAD_ANNOTATION(capability(x))
#define TB_SCOPED_CAPABILITY TB_THREAD_ANNOTATION(scoped_lockable)
#define TB_GUARDED_BY(x) TB_THREAD_ANNOTATION(guarded_by(x))
#define TB_PT_GUARDED_BY(x) TB_THREAD_ANNOTATION(pt_guarded_by(x))
#define TB_ACQUIRED_BEFORE(...) TB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TB_ACQUIRED_AFTER(...) TB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TB_REQUIRES(...) TB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TB_ACQUIRE(...) TB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TB_RELEASE(...) TB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TB_TRY_ACQUIRE(...) TB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TB_EXCLUDES(...) TB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TB_RETURN_CAPABILITY(x) TB_THREAD_ANNOTATION(lock_returned(x))
// For the rare function whose locking the analysis cannot follow; say why where it is used.
#define TB_NO_THREAD_SAFETY_ANALYSIS TB_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tb {

class CondVar;

// std::mutex as a capability. Not recursive.
class TB_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() TB_ACQUIRE() { mu_.lock(); }
  void Unlock() TB_RELEASE() { mu_.unlock(); }
  // Takes the mutex only if that needs no waiting; true when taken (release it with Unlock). For
  // the rare caller that must not wait behind the holder.
  bool TryLock() TB_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds this mutex where it cannot see it (a callback run under
  // the lock). Checks nothing at run time.
  void AssertHeld() const TB_THREAD_ANNOTATION(assert_capability(this)) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope, like std::unique_lock: it may be released and taken again inside the
// scope, and a CondVar waits on it.
class TB_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TB_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() TB_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() TB_RELEASE() { lock_.unlock(); }
  void Lock() TB_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable for a Mutex held through a MutexLock. Waits may wake spuriously; the
// predicate forms re-test their condition under the lock. The analysis cannot see that a predicate
// runs under the lock: give a predicate lambda TB_REQUIRES(mu), or write the wait as a loop,
//   while (!ready_) cv_.Wait(lock);
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <typename Pred>
  void Wait(MutexLock& lock, Pred pred) {
    cv_.wait(lock.lock_, pred);
  }
  // False when the deadline passed first (with the predicate still false).
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline, Pred pred) {
    return cv_.wait_until(lock.lock_, deadline, pred);
  }
  // False when it woke because the deadline passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Pred pred) {
    return cv_.wait_for(lock.lock_, timeout, pred);
  }

 private:
  std::condition_variable cv_;
};

// A role that one thread at a time plays (a carrier's writer, say), handed over under a lock that its
// owner names. Declared as a capability so that state owned by the role rather than by a lock is
// checked like state under a lock: Acquire when the thread takes the role, Release when it lets go.
class TB_CAPABILITY("role") Role {
 public:
  void Acquire() TB_ACQUIRE() {}
  void Release() TB_RELEASE() {}
};

}  // namespace tb
