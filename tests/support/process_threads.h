// What the test process holds right now, read from /proc/self.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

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

// Open descriptors of this process.
inline size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace ruxo::testing
