// What the test process holds right now, read from /proc/self.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace ruxo::testing {

// Threads of this process with the given name (as pthread_setname_np set it).
inline size_t ThreadsNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) ++n;
  }
  return n;
}

inline size_t EntriesIn(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Open descriptors of this process.
inline size_t OpenDescriptors() { return EntriesIn("/proc/self/fd"); }

// Threads of this process.
inline size_t ThreadCount() { return EntriesIn("/proc/self/task"); }

// A joined thread can stay listed in /proc for a moment after the join, so
// the count is read once it has stopped changing (for up to a second).
inline size_t SettledThreadCount() {
  size_t last = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t now = ThreadCount();
    if (now == last) return now;
    last = now;
  }
  return last;
}

}  // namespace ruxo::testing
