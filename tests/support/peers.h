// Object store peers for tests: real s3rver and azurite processes from
// tests/peers (installed by scripts/install-deps), bound to 127.0.0.1 on a
// port of the system's choice and stopped, with their whole process group,
// when the handle goes. A peer also ends by itself when the test process
// dies, as its standard input closes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ruxo::testing {

// The credentials both s3rver flavours accept.
inline constexpr std::string_view kS3rverAccessKey = "S3RVER";
inline constexpr std::string_view kS3rverSecretKey = "S3RVER";
// The emulator's well-known development account and its published key.
inline constexpr std::string_view kAzuriteAccount = "devstoreaccount1";
inline constexpr std::string_view kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&& other) noexcept;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }

  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Ends the peer's process group and reaps it; safe to call twice.
  void Stop();
  // Sends `sig` to the peer's process group (SIGSTOP and SIGCONT freeze and
  // thaw it); false when the peer is not running.
  bool Signal(int sig) const;

 private:
  friend Result<PeerProcess> StartPeer(const std::vector<std::string>& launch_args);
  pid_t pid_ = -1;
  int port_ = 0;
  int stdin_fd_ = -1;   // closing it tells the peer to end
  int stdout_fd_ = -1;
};

// s3rver 3.7.1 with its data in `dir` and the given buckets. It checks only
// the access key id, not Signature Version 4.
Result<PeerProcess> StartS3rver(const std::string& dir, const std::vector<std::string>& buckets);
// @20minutes/s3rver 4.0.4, which verifies Signature Version 4.
Result<PeerProcess> StartSigV4S3rver(const std::string& dir, const std::vector<std::string>& buckets);
// Azurite's blob service in memory with the given containers (names of 3 to
// 63 lower-case letters, digits and dashes). Reach it path-style at
// http://127.0.0.1:PORT/devstoreaccount1 or as
// devstoreaccount1.blob.localhost:PORT.
Result<PeerProcess> StartAzurite(const std::vector<std::string>& containers);

// A TLS server on 127.0.0.1 that answers every request with 200 "ok",
// serving the PEM certificate and key given.
Result<PeerProcess> StartHttpsServer(const std::string& cert_file, const std::string& key_file);

// Starts tests/peers/launch.js with these arguments and waits for it to be
// ready (the functions above use it).
Result<PeerProcess> StartPeer(const std::vector<std::string>& launch_args);

// Runs `node tests/peers/<script> args...` to its end; an error unless it
// exits with status 0.
Error RunPeerScript(const std::string& script, const std::vector<std::string>& args);

// The folder of the peer scripts and their node_modules.
std::string PeersDir();

}  // namespace ruxo::testing
