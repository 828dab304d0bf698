// The first error of a background failure, recorded once: later errors are
// dropped. Read and set from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/error.h"

namespace ruxo::brevon {

class FirstError {
 public:
  // Records `err` unless one is recorded; true when this call recorded it.
  bool SetIfFirst(const Error& err) {
    if (err.ok() || set_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mu_);
    if (set_.load(std::memory_order_relaxed)) return false;
    err_ = err;
    set_.store(true, std::memory_order_release);
    return true;
  }

  // The recorded error; success when none.
  Error Get() const {
    if (!set_.load(std::memory_order_acquire)) return Error();
    std::lock_guard lock(mu_);
    return err_;
  }

  // The recorded error's text, "" when none.
  std::string Text() const { return Get().message(); }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> set_{false};
  Error err_;
};

}  // namespace ruxo::brevon
