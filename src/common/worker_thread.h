// One owned thread of the library. Start reports a thread the system
// refuses (too many threads, no address space for a stack) as an error
// instead of throwing, so a device that cannot get its threads fails alone
// rather than ending the host process; destruction joins, so no thread
// outlives what it works on. Each thread carries a short name ("upload",
// "flush", ...) that shows in thread listings and debuggers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

namespace ruxo {

class WorkerThread {
 public:
  // Longest name the system keeps for a thread (longer ones are cut).
  static constexpr size_t kMaxNameLength = 15;

  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  ~WorkerThread() { Join(); }

  // Runs `body` on a new thread named `name`. Fails when this one already
  // runs a thread that has not been joined.
  [[nodiscard]] Error Start(std::string_view name, std::function<void()> body);
  // Waits for the thread, if one was started and not yet joined.
  void Join();
  bool Started() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

// Starts `count` more threads named `name` into `threads`, thread i running
// body(i). Stops at the first thread the system refuses and returns its
// error; the threads started so far stay in `threads` for the caller to stop
// and join.
[[nodiscard]] Error StartWorkerThreads(std::vector<WorkerThread>& threads, size_t count,
                                       std::string_view name,
                                       const std::function<void(size_t)>& body);

}  // namespace ruxo
