// A value reachable only through its lock. Guarded<T> owns a T and a Mutex; the only way to the T is
// an Access, which holds the mutex for its scope, so no code can read or change the value without
// the lock, and clang's analysis checks every Access like any other MutexLock.
//
//   struct Links { std::shared_ptr<Conn> conn; std::string id; };
//   Guarded<Links> links;
//   {
//     Guarded<Links>::Access l(links);
//     l->id = "s-1";
//   }
//
// Hold an Access only to copy or replace parts of the value, never across a call that may wait.
#pragma once

#include <utility>

#include "base/mutex.h"

namespace tb {

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;  // the value has one lock
  Guarded& operator=(const Guarded&) = delete;

  // The value, with the mutex held until the Access ends. Not recursive: an Access on a thread that
  // already holds one for the same value waits for ever (and does not compile under the analysis).
  class TB_SCOPED_CAPABILITY Access {
   public:
    explicit Access(Guarded& guarded) TB_ACQUIRE(guarded.mu_) : lock_(guarded.mu_), value_(guarded.value_) {}
    ~Access() TB_RELEASE() = default;
    Access(const Access&) = delete;  // one scope holds the lock once
    Access& operator=(const Access&) = delete;

    T* operator->() { return &value_; }
    T& operator*() { return value_; }

   private:
    MutexLock lock_;
    T& value_;
  };

 private:
  Mutex mu_;
  T value_;  // reached only through an Access, which holds mu_
};

}  // namespace tb
