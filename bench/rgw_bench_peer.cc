// A single-node RADOS Gateway for the benchmarks, the test suite's own peer
// run as a program (bench/s3_side_by_side.py --peer rgw starts it).
//
//   rgw_bench_peer DIR STORE_MIB [BUCKET...]
//
// Starts the cluster in a new directory below DIR, its OSD holding up to
// STORE_MIB MiB in memory (about twice that in resident memory once full),
// makes the buckets and prints one line:
//   ready endpoint=http://127.0.0.1:PORT port=PORT access=KEY secret=KEY
// Then reads commands from standard input, one a line, answering each with
// one line ("ok" or "error TEXT"):
//   empty BUCKET    drops the bucket's objects and frees their space now
// Ends the daemons it started, and removes their directory, when its input
// closes or on SIGTERM, SIGINT or SIGHUP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/rgw_peer.h"

namespace {

using ruxo::Error;
using ruxo::testing::RgwPeer;

// The write end of the pipe a stop signal is told through. Handlers, not
// blocked signals: the daemons and tools started inherit the signal mask.
int stop_pipe = -1;

void OnStop(int) {
  const char byte = 's';
  [[maybe_unused]] ssize_t n = ::write(stop_pipe, &byte, 1);
}

// The read end of the stop pipe.
int CatchStopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  stop_pipe = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // An answer to a reader that went away is not a reason to leave the
  // daemons behind: the closed input ends the program.
  ::signal(SIGPIPE, SIG_IGN);
  return fds[0];
}

Error Command(const RgwPeer& peer, const std::string& line) {
  const std::string empty = "empty ";
  if (line.rfind(empty, 0) == 0) return peer.EmptyBucket(line.substr(empty.size()));
  return Error::New("unknown command '" + line + "'");
}

// Answers commands until the input closes or a stop signal comes.
void Serve(const RgwPeer& peer, int signals) {
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{.fd = 0, .events = POLLIN, .revents = 0}, {.fd = signals, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (line.empty()) continue;
      const Error err = Command(peer, line);
      if (err) {
        std::printf("error %s\n", err.message().c_str());
      } else {
        std::printf("ok\n");
      }
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR STORE_MIB [BUCKET...]\n", argv[0]);
    return 2;
  }
  // Stop signals are taken in turn with the input, so that the daemons are
  // always ended by the handle that started them.
  const int signals = CatchStopSignals();
  if (signals < 0) {
    std::perror("rgw_bench_peer: pipe");
    return 1;
  }

  ruxo::Result<RgwPeer> peer = ruxo::testing::StartRgwPeer(
      {.parent_dir = argv[1], .store_bytes = std::stoull(argv[2]) << 20});
  if (!peer.ok()) {
    std::fprintf(stderr, "rgw_bench_peer: %s\n", peer.err.message().c_str());
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    if (Error e = peer.value.CreateBucket(argv[i])) {
      std::fprintf(stderr, "rgw_bench_peer: %s\n", e.message().c_str());
      return 1;
    }
  }
  std::printf("ready endpoint=%s port=%d access=%s secret=%s\n", peer.value.Endpoint().c_str(), peer.value.port(),
              std::string(ruxo::testing::kRgwAccessKey).c_str(), std::string(ruxo::testing::kRgwSecretKey).c_str());
  std::fflush(stdout);
  Serve(peer.value, signals);
  return 0;
}
