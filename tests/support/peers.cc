/*
 * Runs helper servers under node as child processes and hands each back as a handle that owns its
 * process group and its two pipes. The named starters only build arguments for StartPeer, which
 * checks the files, forks, and waits for a "ready PORT" line before it returns. Stop serves the
 * destructor, move assignment and failed starts alike. RunPeerScript instead runs a script to its
 * end and keeps no handle.
 */
#include "support/peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

#include "support/subprocess.h"

namespace ruxo::testing {

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(5);

// Writes -1 back through the reference, so a second close of the same field does nothing; Stop
// relies on this for stdin_fd_.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads the first line the peer prints, within the time-out.
Result<std::string> ReadReadyLine(int fd) {
  std::string line;
  // One deadline covers the whole line, so output that trickles in without a newline cannot extend
  // the wait.
  auto until = std::chrono::steady_clock::now() + kReadyTimeout;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("peer did not get ready in time");
    struct pollfd p = {fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return Error::New("peer ended before it was ready (see its standard error)");
    if (n < 0 && errno != EINTR) return Error::FromErrno("read peer output", errno);
    if (n > 0) line.append(buf, static_cast<size_t>(n));
  }
  // Drops the newline and whatever arrived after it in the same read: "ready 4000\nmore" gives
  // "ready 4000".
  return line.substr(0, line.find('\n'));
}

// The node that scripts/install-deps installed the peers' modules with (their
// native parts are built for it), as it recorded it.
Result<std::string> NodeProgram() {
  const std::string record = PeersDir() + "/node_modules/.node-path";
  std::ifstream in(record);
  std::string path;
  std::getline(in, path);
  // A record that cannot be opened leaves `path` empty and fails here too. The path must be
  // absolute because execve does not search PATH.
  if (path.empty() || path[0] != '/') {
    return Error::New(record + " names no node program: run scripts/install-deps");
  }
  return path;
}

// Why the peers cannot be started, by what was found missing: the source
// tree's own launch script (the tree is not visible from here) or the
// modules (not installed).
Error CheckPeerFiles() {
  const std::string script = PeersDir() + "/launch.js";
  if (::access(script.c_str(), F_OK) != 0) {
    return Error::FromErrno("the source tree is not visible from this test: " + script, errno);
  }
  const std::string modules = PeersDir() + "/node_modules";
  if (::access(modules.c_str(), F_OK) == 0) return {};
  // Only ENOENT means the modules were not installed; another errno, such as EACCES, is reported
  // as it is.
  if (errno == ENOENT) return Error::New(modules + " not found: run scripts/install-deps");
  return Error::FromErrno(modules, errno);
}

}  // namespace

std::string PeersDir() { return std::string(RUXO_SOURCE_DIR) + "/tests/peers"; }

// Empties the source, so that its destructor neither signals the group nor closes the descriptors
// that now belong to this handle.
PeerProcess::PeerProcess(PeerProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      port_(std::exchange(o.port_, 0)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)) {}

PeerProcess& PeerProcess::operator=(PeerProcess&& o) noexcept {
  // On self-assignment Stop would end the very peer that is to be kept.
  if (this != &o) {
    Stop();
    pid_ = std::exchange(o.pid_, -1);
    port_ = std::exchange(o.port_, 0);
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
  }
  return *this;
}

// The negated pid addresses the whole group. Without the check, the idle value -1 would turn into
// kill(1, sig), a signal to process 1.
bool PeerProcess::Signal(int sig) const { return pid_ > 0 && ::kill(-pid_, sig) == 0; }

void PeerProcess::Stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::kill(-pid_, SIGCONT);  // a stopped peer acts on nothing else
    CloseFd(stdin_fd_);
    auto until = std::chrono::steady_clock::now() + kStopGrace;
    int status = 0;
    // waitpid gives 0 while the peer still runs. It is polled every 10 ms, and after the grace
    // period the group is killed and the peer reaped with a blocking wait.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever the launcher started goes with it.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  port_ = 0;
}

Result<PeerProcess> StartPeer(const std::vector<std::string>& launch_args) {
  std::string script = PeersDir() + "/launch.js";
  if (Error err = CheckPeerFiles(); err) return err;
  Result<std::string> node = NodeProgram();
  if (!node.ok()) return node.err;
  int in[2], out[2];
  // Close-on-exec keeps the test's pipe ends out of this peer and later ones: a stray copy of
  // in[1] would keep a peer's standard input open after the test closes it. The dup2 copies at 0
  // and 1 do not carry the flag and survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Error::FromErrno("pipe", errno);
  }
  std::vector<std::string> argv_text{node.value, script};
  argv_text.insert(argv_text.end(), launch_args.begin(), launch_args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_text, which must not change from here until the
  // exec.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // s3rver 3.7.1 on Node 20 lists with continuation tokens only with the
  // legacy provider. The environment is made before fork: the child of a
  // threaded process may not allocate.
  std::vector<std::string> env_text{"NODE_OPTIONS=--openssl-legacy-provider"};
  for (char** e = environ; *e != nullptr; ++e) {
    // Skips the inherited NODE_OPTIONS, so the child sees only the value set above.
    if (std::string_view(*e).starts_with("NODE_OPTIONS=")) continue;
    env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Parent and child both call setpgid, so the group exists whichever runs first, before Stop or
  // Signal can address it. The parent also closes out[1]; otherwise a peer that dies early would
  // never show as end of file in ReadReadyLine.
  pid_t pid = ::fork();
  if (pid < 0) return Error::FromErrno("fork", errno);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(node.value.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(in[0]);
  ::close(out[1]);
  // From here the handle owns the process and both descriptors, so each error return below stops
  // the peer through its destructor.
  PeerProcess peer;
  peer.pid_ = pid;
  peer.stdin_fd_ = in[1];
  peer.stdout_fd_ = out[0];

  Result<std::string> line = ReadReadyLine(peer.stdout_fd_);
  if (!line.ok()) return line.err;
  int port = 0;
  if (std::sscanf(line.value.c_str(), "ready %d", &port) != 1 || port <= 0) {
    return Error::Format("unexpected peer output: %s", line.value.c_str());
  }
  peer.port_ = port;
  return peer;
}

Result<PeerProcess> StartS3rver(const std::string& dir, const std::vector<std::string>& buckets) {
  // With `dir` "/d" and buckets "a" and "b", the script gets the arguments s3rver /d a b.
  std::vector<std::string> args{"s3rver", dir};
  args.insert(args.end(), buckets.begin(), buckets.end());
  return StartPeer(args);
}

Result<PeerProcess> StartSigV4S3rver(const std::string& dir, const std::vector<std::string>& buckets) {
  std::vector<std::string> args{"s3rver-v4", dir};
  args.insert(args.end(), buckets.begin(), buckets.end());
  return StartPeer(args);
}

Result<PeerProcess> StartAzurite(const std::vector<std::string>& containers) {
  std::vector<std::string> args{"azurite"};
  args.insert(args.end(), containers.begin(), containers.end());
  return StartPeer(args);
}

Result<PeerProcess> StartHttpsServer(const std::string& cert_file, const std::string& key_file) {
  return StartPeer({"https", cert_file, key_file});
}

Error RunPeerScript(const std::string& script, const std::vector<std::string>& args) {
  Result<std::string> node = NodeProgram();
  if (!node.ok()) return node.err;
  std::vector<std::string> all{PeersDir() + "/" + script};
  all.insert(all.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(node.value, all);
  if (r.status != 0) {
    return Error::Format("%s exited with status %d: %s", script.c_str(), r.status, r.err.c_str());
  }
  return {};
}

}  // namespace ruxo::testing
