// Runs a piece of a test in a forked child under resource limits and a time
// limit, so that hostile input meeting faulty code costs the child, not the
// machine or the test process. The child reports through a pipe: an empty
// report is success, anything else is the failure's text.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "support/subprocess.h"

namespace ruxo::testing {

struct ChildLimits {
  unsigned seconds = 60;                        // SIGALRM ends the child after this
  uint64_t extra_memory = uint64_t{1} << 30;    // beyond the data mapped at the fork
  uint64_t file_size = uint64_t{256} << 20;    // largest file the child may write
};

// A size line of /proc/self/status ("VmData:" and the like) in bytes.
inline uint64_t StatusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10) << 10;
  }
  return 0;
}

// Bytes of the process's data: heap and private writable mappings (thread
// stacks included), the memory RLIMIT_DATA bounds. File mappings shared
// with their file (the index store, the object cache) are not counted.
inline uint64_t DataBytes() { return StatusBytes("VmData:"); }

// The most memory the process has held resident since the start or since
// ResetPeakResident.
inline uint64_t PeakResidentBytes() { return StatusBytes("VmHWM:"); }

// Starts the peak over from what is resident now.
inline bool ResetPeakResident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Lowers the soft data limit to what is used now plus `extra`; the hard
// limit stays, so the child can lift the cap again.
inline bool CapMemory(uint64_t extra) {
  // Sanitizers reserve more memory than any cap leaves: time and file size
  // limits only.
  if (kSanitizedBuild) return true;
  rlimit limit{};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0) return false;
  limit.rlim_cur = DataBytes() + extra;
  return ::setrlimit(RLIMIT_DATA, &limit) == 0;
}

inline bool LiftMemoryCap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_DATA, &limit) == 0;
}

// Runs `body` in a child; "" when it reported success, else its report (or
// how it ended).
inline std::string RunLimitedChild(const ChildLimits& limits,
                                   const std::function<std::string()>& body) {
  int report[2];
  // Close-on-exec: a program the body runs must not hold the report open.
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(report[0]);
    ::alarm(limits.seconds);
    const rlimit fsize{limits.file_size, limits.file_size};
    std::string text;
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0 || !CapMemory(limits.extra_memory)) {
      text = "cannot set the child's limits";
    } else {
      try {
        text = body();
      } catch (...) {
        text = "the child threw";
      }
    }
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(report[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    text += "child ended by signal " + std::to_string(WTERMSIG(status));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    text += "child exited with status " + std::to_string(WEXITSTATUS(status));
  }
  return text;
}

}  // namespace ruxo::testing
