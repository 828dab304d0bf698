// The gate every I/O call of a block cache passes: once Close has begun,
// new calls are refused, and Close waits until the calls already inside
// have left before it tears down queues, the index or the mapping.
//
// An atomic count rather than a reader/writer lock: a busy I/O caller that
// re-enters at once must not be able to starve the closing thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ruxo::brevon {

class IoGate {
 public:
  // False once the gate is shut; the caller must not call Leave then.
  bool Enter() {
    inflight_.fetch_add(1);
    if (shut_.load()) {
      Leave();
      return false;
    }
    return true;
  }

  void Leave() {
    if (inflight_.fetch_sub(1) == 1 && shut_.load()) {
      std::lock_guard lock(mu_);
      drained_.notify_all();
    }
  }

  // Shuts the gate: later Enter calls fail. False when it was shut already
  // (by another closer).
  bool Shut() { return !shut_.exchange(true); }

  // Waits until the calls that entered before the gate shut have left.
  void Drain() {
    std::unique_lock lock(mu_);
    drained_.wait(lock, [&] { return inflight_.load() == 0; });
  }

 private:
  std::atomic<int64_t> inflight_{0};
  std::atomic<bool> shut_{false};
  std::mutex mu_;
  std::condition_variable drained_;
};

// Holds the gate for one I/O call.
class IoGateHold {
 public:
  explicit IoGateHold(IoGate& gate) : gate_(gate), entered_(gate.Enter()) {}
  ~IoGateHold() {
    if (entered_) gate_.Leave();
  }
  IoGateHold(const IoGateHold&) = delete;
  IoGateHold& operator=(const IoGateHold&) = delete;

  bool entered() const { return entered_; }

 private:
  IoGate& gate_;
  bool entered_;
};

}  // namespace ruxo::brevon
