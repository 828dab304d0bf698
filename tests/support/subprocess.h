// Runs a program as a child process with the given standard input and
// collects its standard output, standard error and exit status, optionally
// under resource limits and a time limit, so that a faulty program cannot
// take the machine's memory or disk or hang the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ruxo::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  bool timedOut = false;  // killed at the time limit
};

// Zero means no limit. The limits hold for the child and what it runs.
struct ProcessLimits {
  // RLIMIT_AS; in a sanitizer build the sanitizer's malloc limit instead.
  rlim_t addressSpaceBytes = 0;
  rlim_t fileSizeBytes = 0;      // RLIMIT_FSIZE: no file written grows past it
  std::chrono::milliseconds timeout{0};  // then the child's process group is killed
};

// Limits for hostile-input runs of a small program: 1 GiB of address space,
// files of at most 64 MiB, 60 s.
inline ProcessLimits HostileInputLimits() {
  return {rlim_t{1} << 30, rlim_t{64} << 20, std::chrono::seconds(60)};
}

inline ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::string& input = "",
                                const ProcessLimits& limits = {}) {
  ProcessResult res;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    return res;
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Sanitizers reserve far more address space than any cap leaves; their
  // allocator takes the memory limit instead. Made before the fork, since the
  // child of a threaded parent may not allocate.
  const bool sanitized = kSanitizedBuild;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!(sanitized && limits.addressSpaceBytes != 0 &&
          std::string_view(*e).starts_with("ASAN_OPTIONS="))) {
      env_text.emplace_back(*e);
    }
  }
  if (sanitized && limits.addressSpaceBytes != 0) {
    const char* old_options = ::getenv("ASAN_OPTIONS");
    env_text.push_back("ASAN_OPTIONS=" + std::string(old_options ? old_options : "") +
                       ":malloc_limit_mb=" + std::to_string(limits.addressSpaceBytes >> 20));
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const rlim_t address_space = sanitized ? 0 : limits.addressSpaceBytes;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // the time limit kills what the child starts too
    const auto limit = [](int resource, rlim_t value) {
      if (value == 0) return true;
      struct rlimit r {value, value};
      return ::setrlimit(resource, &r) == 0;
    };
    if (!limit(RLIMIT_AS, address_space) ||
        !limit(RLIMIT_FSIZE, limits.fileSizeBytes)) {
      ::_exit(126);
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child may not read its input at all; a closed pipe must not kill us.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limits.timeout;
  int open_outputs = 2;
  char buf[65536];
  while (open_outputs > 0 || in_fd >= 0) {
    struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int wait_ms = -1;
    if (limits.timeout.count() > 0 && !res.timedOut) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        // The outputs close once the killed group is gone; the input is dropped.
        ::kill(-pid, SIGKILL);
        res.timedOut = true;
        if (in_fd >= 0) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int ready = ::poll(fds, 3, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  int wstatus = 0;
  // A child may close its outputs and still run: the time limit holds here too.
  while (limits.timeout.count() > 0 && !res.timedOut) {
    pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      res.timedOut = true;
      break;
    }
    ::usleep(10000);
  }
  if (limits.timeout.count() == 0 || res.timedOut) {
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  res.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return res;
}

}  // namespace ruxo::testing
