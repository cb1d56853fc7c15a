#pragma once

#include <mutex>

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

namespace trob::util {

// Whether this is the process's only thread. The C library says so until a
// second thread is first started, and never again after that; where it cannot
// tell, the answer is no.
inline bool only_thread() {
#if __has_include(<sys/single_threaded.h>)
  return __libc_single_threaded != 0;
#else
  return false;
#endif
}

// A mutex held for a scope, unless the process has no other thread that could
// come in the way: a run that starts none takes hundreds of thousands of
// blocks and names from shared pools, and the lock was much of their cost.
class LockUnlessAlone {
 public:
  explicit LockUnlessAlone(std::mutex& mutex) : mutex_(only_thread() ? nullptr : &mutex) {
    if (mutex_ != nullptr) mutex_->lock();
  }
  ~LockUnlessAlone() {
    if (mutex_ != nullptr) mutex_->unlock();
  }
  LockUnlessAlone(const LockUnlessAlone&) = delete;
  LockUnlessAlone& operator=(const LockUnlessAlone&) = delete;

 private:
  std::mutex* mutex_;
};

}  // namespace trob::util
