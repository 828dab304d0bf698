#include "common/worker_thread.h"

#include <pthread.h>

#include <exception>
#include <utility>

namespace ruxo {

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Error WorkerThread::Start(std::string_view name, std::function<void()> body) {
  if (thread_.joinable()) {
    return Error::Format("thread %.*s is already running", static_cast<int>(name.size()),
                         name.data());
  }
  std::string short_name(name.substr(0, kMaxNameLength));
  try {
    // Named by the thread itself too, so that its body runs named even when
    // it starts before the starter's naming below.
    thread_ = std::thread([short_name, body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), short_name.c_str());
      body();
    });
  } catch (const std::exception& e) {  // no thread, or no memory for its state
    return Error::Format("cannot start a thread (%.*s): %s", static_cast<int>(name.size()),
                         name.data(), e.what());
  }
  // Named by the starter, so that the name shows as soon as Start returns.
  ::pthread_setname_np(thread_.native_handle(), short_name.c_str());
  return {};
}

void WorkerThread::Join() {
  if (thread_.joinable()) thread_.join();
}

Error StartWorkerThreads(std::vector<WorkerThread>& threads, size_t count, std::string_view name,
                         const std::function<void(size_t)>& body) {
  threads.reserve(threads.size() + count);
  for (size_t i = 0; i < count; ++i) {
    WorkerThread& t = threads.emplace_back();
    if (Error err = t.Start(name, [body, i] { body(i); }); err) {
      threads.pop_back();
      return Error::Format("%s (%zu of %zu started)", err.c_str(), i, count);
    }
  }
  return {};
}

}  // namespace ruxo
