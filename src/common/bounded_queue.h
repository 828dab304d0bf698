// A bounded blocking FIFO with close: producers wait while it is full,
// consumers wait while it is empty; after Close, Push fails and Pop drains
// what is left, then reports the end.
//
// A batch wakes one waiting consumer, and every consumer that leaves items
// behind wakes the next: waking a thread is costly (an interrupt to another
// CPU), so the producer pays for one wake-up per batch and the consumers
// share the rest, only as many as the backlog keeps busy. A consumer that
// knows better how many helpers a backlog is worth pops quietly and wakes
// the next one itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace ruxo {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false (and `item` untouched) when the queue is closed.
  bool Push(T&& item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }
  bool Push(const T& item) {
    T copy(item);
    return Push(std::move(copy));
  }

  // Adds without waiting; false when full or closed.
  bool TryPush(T&& item) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // True when a Push would have to wait now.
  bool Full() const {
    std::lock_guard lock(mu_);
    return items_.size() >= capacity_;
  }

  // Moves the items in, in order, waiting for room as it goes, so a batch
  // larger than the capacity streams through. Returns how many items went in
  // (fewer only when the queue closed) and adds to `waits` the number of
  // items that found the queue full.
  size_t PushMany(std::span<T> items, uint64_t* waits = nullptr) {
    size_t done = 0;
    std::unique_lock lock(mu_);
    while (done < items.size()) {
      if (!closed_ && items_.size() >= capacity_) {
        if (waits != nullptr) ++*waits;
        // The consumer woken for what went in so far is woken now.
        not_empty_.notify_one();
        not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      }
      if (closed_) break;
      while (done < items.size() && items_.size() < capacity_) {
        items_.push_back(std::move(items[done++]));
      }
    }
    lock.unlock();
    // Woken after the lock is let go, so the consumer does not wake only to
    // wait for it.
    if (done != 0) not_empty_.notify_one();
    return done;
  }

  // Waits for at least one item, then moves up to `max` into `out` (which is
  // cleared first). False once the queue is closed and empty.
  bool PopMany(size_t max, std::vector<T>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    const bool more = !items_.empty();
    lock.unlock();
    if (more) not_empty_.notify_one();
    not_full_.notify_all();
    return true;
  }

  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return Take(lock);
  }

  // Like Pop, but wakes no other consumer: the caller learns how many items
  // it left behind and decides whether to call WakeConsumer.
  std::optional<T> PopQuietly(size_t& left) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return Take(lock, &left);
  }
  void WakeConsumer() { not_empty_.notify_one(); }

  // Like Pop, but gives up after `timeout` (nullopt; check Closed()).
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return Take(lock);
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    return Take(lock);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // Takes the front item and releases the lock; the threads to wake are
  // woken after that, so that they do not wake only to wait for the lock.
  // With `left`, the number of items left is reported instead of waking the
  // next consumer.
  std::optional<T> Take(std::unique_lock<std::mutex>& lock, size_t* left = nullptr) {
    if (left != nullptr) *left = items_.size();
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    const size_t remaining = items_.size();
    lock.unlock();
    if (left != nullptr) {
      *left = remaining;
    } else if (remaining != 0) {
      not_empty_.notify_one();
    }
    not_full_.notify_one();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace ruxo
