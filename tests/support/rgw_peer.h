// A Ceph RADOS Gateway as an S3 peer for tests: a single-node cluster (one
// monitor, one OSD holding its objects in memory, radosgw with the beast
// frontend) from Debian's packages, bound to free ports on 127.0.0.1, with
// everything it writes in a temporary directory of its own. Unlike s3rver,
// radosgw verifies Signature Version 4 and stripes objects in 4 MiB pieces.
//
// The daemons are children of the test process: the handle ends them by the
// pids it started (also when the test failed), and the kernel kills them if
// the thread that started them dies first. A cluster takes 1-3 s to start,
// so a test binary shares one (see SharedRgwPeer).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "support/tempdir.h"

namespace ruxo::testing {

inline constexpr std::string_view kRgwAccessKey = "RGWPEERACCESSKEY0001";
inline constexpr std::string_view kRgwSecretKey = "rgwpeersecretkey0000000000000000000000001";
inline constexpr std::string_view kRgwBucket = "ruxo-test";

class RgwPeer {
 public:
  RgwPeer() = default;
  RgwPeer(RgwPeer&& other) noexcept;
  RgwPeer& operator=(RgwPeer&& other) noexcept;
  RgwPeer(const RgwPeer&) = delete;
  RgwPeer& operator=(const RgwPeer&) = delete;
  ~RgwPeer() { Stop(); }

  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://127.0.0.1:PORT"
  std::string Endpoint() const { return "http://" + HostPort(); }
  // The cluster's directory (configuration, daemon logs under log/).
  const std::string& dir() const { return dir_->path(); }
  // A new empty bucket of the peer's user.
  Error CreateBucket(const std::string& name) const;
  // Drops every object of a bucket, their space freed at once rather than
  // by the gateway's deferred collection, and leaves the bucket empty.
  Error EmptyBucket(const std::string& name) const;
  // Kills the daemons, newest first, reaps them and removes the directory;
  // safe to call twice.
  void Stop();

 private:
  friend class RgwStarter;
  std::unique_ptr<TempDir> dir_;
  std::vector<pid_t> daemons_;  // in the order they were started
  int port_ = 0;
};

struct RgwPeerOptions {
  // Where the cluster's directory is made; empty for the system's
  // temporary directory.
  std::string parent_dir;
  // The OSD's capacity, held in memory.
  uint64_t store_bytes = uint64_t{1} << 30;
};

// A new cluster with the user kRgwAccessKey / kRgwSecretKey and the empty
// bucket kRgwBucket; an error (with the end of the failing step's log) when
// any step fails or is not ready within a minute.
Result<RgwPeer> StartRgwPeer(const RgwPeerOptions& options = {});

// The cluster of this test process: the first call starts it, a later one
// returns it (or the first call's error, without trying again).
Result<RgwPeer*> SharedRgwPeer();
// Ends the shared cluster, for a suite's TearDownTestSuite; the next
// SharedRgwPeer() starts a new one.
void StopSharedRgwPeer();

}  // namespace ruxo::testing
