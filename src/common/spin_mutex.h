// A mutex for short critical sections shared by many threads: a contended
// lock first spins briefly, since the holder is about to let go, before it
// sleeps in the kernel. Sleeping and being woken again costs far more than
// such a section (an interrupt to another CPU under virtualisation).
#pragma once

#include <pthread.h>

namespace ruxo {

class SpinMutex {
 public:
  SpinMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SpinMutex() { pthread_mutex_destroy(&mu_); }
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace ruxo
