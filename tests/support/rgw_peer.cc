#include "support/rgw_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>

#include "common/fileio.h"
#include "common/uuid.h"
#include "support/rgw_peer_config.h"
#include "support/subprocess.h"
#include "support/loopback_port.h"

namespace ruxo::testing {

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(60);
constexpr auto kStepTimeout = std::chrono::seconds(60);
constexpr const char* kRegion = "us-east-1";

// A port that was free on 127.0.0.1 a moment ago.
Result<int> FreePort() {
  const LoopbackPort bound = BindLoopbackPort();
  if (bound.port == 0) return Error::FromErrno("bind 127.0.0.1:0", errno);
  return bound.port;
}

// The end of a program's output or log, for error messages.
std::string End(const std::string& text) {
  constexpr size_t kBytes = 1500;
  return text.size() > kBytes ? "..." + text.substr(text.size() - kBytes) : text;
}
std::string Tail(const std::string& path) {
  std::ifstream in(path);
  return End(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

std::string GatewayLog(const std::string& dir) { return Tail(dir + "/log/ceph-client.rgw.a.log"); }

// Runs /usr/bin/PROGRAM to its end within the step time-out.
Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) {
  ProcessLimits limits;
  limits.timeout = kStepTimeout;
  ProcessResult r = RunProcess("/usr/bin/" + program, args, "", limits);
  if (r.timedOut) {
    return Error::Format("rgw peer: %s did not end within %lld s: %s", program.c_str(),
                         static_cast<long long>(kStepTimeout.count()), End(r.err).c_str());
  }
  if (r.status != 0) {
    return Error::Format("rgw peer: %s exited with status %d: %s", program.c_str(), r.status,
                         End(r.err).c_str());
  }
  return r.out;
}

// The HTTP status of a request, "" when there was no answer.
std::string Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}"});
  Result<std::string> code = Run("curl", args);
  return code.ok() ? code.value : "";
}
// A request signed as the peer's user. curl signs no payload hash, which
// radosgw requires.
std::string S3(std::vector<std::string> args) {
  args.insert(args.begin(), {"--aws-sigv4", std::string("aws:amz:") + kRegion + ":s3", "--user",
                             std::string(kRgwAccessKey) + ":" + std::string(kRgwSecretKey), "-H",
                             "x-amz-content-sha256: UNSIGNED-PAYLOAD"});
  return Curl(std::move(args));
}
Error Expect(const std::string& dir, const std::string& what, const std::string& got, const std::string& want) {
  if (got == want) return {};
  return Error::Format("rgw peer: %s answered '%s', not %s; radosgw log: %s", what.c_str(), got.c_str(),
                       want.c_str(), GatewayLog(dir).c_str());
}

}  // namespace

// Builds the cluster step by step into a peer, which ends whatever was
// started when a later step fails.
class RgwStarter {
 public:
  Result<RgwPeer> Start(const RgwPeerOptions& options) {
    peer_.dir_ = options.parent_dir.empty() ? std::make_unique<TempDir>()
                                            : std::make_unique<TempDir>(options.parent_dir);
    dir_ = peer_.dir();
    if (dir_.empty()) return Error::New("rgw peer: no temporary directory");
    conf_ = dir_ + "/ceph.conf";
    for (const char* sub : {"mon", "osd/ceph-0", "run", "log", "rgw", "crash"}) {
      std::error_code ec;
      std::filesystem::create_directories(dir_ + "/" + sub, ec);
      if (ec) return Error::Format("rgw peer: mkdir %s: %s", sub, ec.message().c_str());
    }
    Result<int> mon_port = FreePort();
    Result<int> rgw_port = FreePort();
    if (!mon_port.ok()) return mon_port.err;
    if (!rgw_port.ok()) return rgw_port.err;
    const std::string fsid = Uuid::NewRandom().String();
    std::ofstream(conf_) << RgwPeerConfig(dir_, fsid, mon_port.value, rgw_port.value, options.store_bytes);
    endpoint_ = "http://127.0.0.1:" + std::to_string(rgw_port.value);

    if (Error e = StartMonitor(fsid, mon_port.value)) return e;
    if (Error e = StartOsd()) return e;
    if (Error e = StartGateway()) return e;
    peer_.port_ = rgw_port.value;
    return std::move(peer_);
  }

 private:
  Error StartMonitor(const std::string& fsid, int port) {
    const std::string addr = "[v2:127.0.0.1:" + std::to_string(port) + "]";
    if (Error e = Step("monmaptool", {"--create", "--addv", "a", addr, "--fsid", fsid, dir_ + "/monmap"})) return e;
    if (Error e = Step("ceph-authtool", {"--create-keyring", dir_ + "/keyring", "--gen-key", "-n", "mon.", "--cap",
                                         "mon", "allow *"}))
      return e;
    if (Error e = Step("ceph-mon", {"-c", conf_, "--mkfs", "-i", "a", "--monmap", dir_ + "/monmap", "--keyring",
                                    dir_ + "/keyring"}))
      return e;
    return Launch("ceph-mon", {"-c", conf_, "-i", "a"});
  }

  Error StartOsd() {
    // The client waits for the monitor to answer.
    const std::string uuid = Uuid::NewRandom().String();
    Result<std::string> id = Ceph({"osd", "new", uuid, "0"});
    if (!id.ok()) return id.err;
    if (id.value.substr(0, id.value.find('\n')) != "0") {
      return Error::Format("rgw peer: ceph osd new gave '%s'", id.value.c_str());
    }
    if (Error e = Step("ceph-osd", {"-c", conf_, "-i", "0", "--mkfs", "--osd-uuid", uuid})) return e;
    return Launch("ceph-osd", {"-c", conf_, "-i", "0"});
  }

  // radosgw makes its pools on the monitor and waits for the OSD to hold
  // them, so it starts without waiting for the OSD; then the user, the
  // bucket and a first object, which makes the data pool (so that a test's
  // first put is not the slow one).
  Error StartGateway() {
    if (Error e = Launch("radosgw", {"-c", conf_, "-n", "client.rgw.a"})) return e;
    if (Error e = WaitUntil("radosgw", [&] { return Curl({endpoint_ + "/"}) == "200"; })) return e;
    if (Error e = Step("radosgw-admin", {"-c", conf_, "user", "create", "--uid=peer", "--display-name=peer",
                                         "--access-key=" + std::string(kRgwAccessKey),
                                         "--secret-key=" + std::string(kRgwSecretKey)}))
      return e;
    const std::string bucket = endpoint_ + "/" + std::string(kRgwBucket);
    if (Error e = Expect(dir_, "create bucket", S3({"-X", "PUT", bucket}), "200")) return e;
    if (Error e = Expect(dir_, "put probe", S3({"-X", "PUT", "--data-binary", "probe", bucket + "/probe"}), "200")) {
      return e;
    }
    return Expect(dir_, "delete probe", S3({"-X", "DELETE", bucket + "/probe"}), "204");
  }

  Error Step(const std::string& program, const std::vector<std::string>& args) {
    return Run(program, args).err;
  }
  Result<std::string> Ceph(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", conf_, "--connect-timeout", "50"});
    return Run("ceph", args);
  }

  // Starts /usr/bin/PROGRAM in the foreground as a child, its output in
  // log/PROGRAM.out, killed when the starting thread ends.
  Error Launch(const std::string& program, const std::vector<std::string>& args) {
    const std::string path = "/usr/bin/" + program;
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    argv_text.push_back("-f");
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = dir_ + "/log/" + program + ".out";
    UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!out.valid() || !null.valid()) return Error::FromErrno("rgw peer: open " + log, errno);
    const pid_t parent = ::getpid();
    // Only async-signal-safe calls in the child of a threaded process.
    const pid_t pid = ::fork();
    if (pid < 0) return Error::FromErrno("rgw peer: fork", errno);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(null.get(), 0);
      ::dup2(out.get(), 1);
      ::dup2(out.get(), 2);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    peer_.daemons_.push_back(pid);
    names_.push_back(program);
    return {};
  }

  // Polls `ready` until it holds; an error when a daemon ended or the time
  // ran out.
  Error WaitUntil(const std::string& what, const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + kReadyTimeout;
    while (!ready()) {
      for (size_t i = 0; i < peer_.daemons_.size(); ++i) {
        int status = 0;
        if (::waitpid(peer_.daemons_[i], &status, WNOHANG) == peer_.daemons_[i]) {
          const std::string name = names_[i];
          peer_.daemons_.erase(peer_.daemons_.begin() + static_cast<ptrdiff_t>(i));
          names_.erase(names_.begin() + static_cast<ptrdiff_t>(i));
          return Error::Format("rgw peer: %s ended (status %d) while waiting for %s: %s", name.c_str(), status,
                               what.c_str(), Tail(dir_ + "/log/" + name + ".out").c_str());
        }
      }
      if (std::chrono::steady_clock::now() > until) {
        return Error::Format("rgw peer: %s not ready in time; radosgw log: %s", what.c_str(),
                             GatewayLog(dir_).c_str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }

  RgwPeer peer_;
  std::vector<std::string> names_;  // of peer_.daemons_
  std::string dir_, conf_, endpoint_;
};

RgwPeer::RgwPeer(RgwPeer&& o) noexcept
    : dir_(std::move(o.dir_)), daemons_(std::exchange(o.daemons_, {})), port_(std::exchange(o.port_, 0)) {}

RgwPeer& RgwPeer::operator=(RgwPeer&& o) noexcept {
  if (this != &o) {
    Stop();
    dir_ = std::move(o.dir_);
    daemons_ = std::exchange(o.daemons_, {});
    port_ = std::exchange(o.port_, 0);
  }
  return *this;
}

void RgwPeer::Stop() {
  // The cluster goes with its directory, so nothing needs a clean shutdown.
  for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
    ::kill(*it, SIGKILL);
    while (::waitpid(*it, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  daemons_.clear();
  dir_.reset();
  port_ = 0;
}

Error RgwPeer::CreateBucket(const std::string& name) const {
  return Expect(dir(), "create bucket " + name, S3({"-X", "PUT", Endpoint() + "/" + name}), "200");
}

Error RgwPeer::EmptyBucket(const std::string& name) const {
  // Removing the bucket with its objects, bypassing the collector, frees
  // their space now; then it is made anew.
  if (Error e = Run("radosgw-admin", {"-c", dir() + "/ceph.conf", "bucket", "rm", "--bucket=" + name,
                                      "--purge-objects", "--bypass-gc"})
                    .err) {
    return e;
  }
  return CreateBucket(name);
}

Result<RgwPeer> StartRgwPeer(const RgwPeerOptions& options) { return RgwStarter().Start(options); }

namespace {
struct Shared {
  RgwPeer peer;
  Error err;
  bool started = false;
};
Shared& TheShared() {
  static Shared s;
  return s;
}
}  // namespace

Result<RgwPeer*> SharedRgwPeer() {
  Shared& s = TheShared();
  if (!s.started) {
    s.started = true;
    Result<RgwPeer> r = StartRgwPeer();
    s.err = r.err;
    s.peer = std::move(r.value);
  }
  if (!s.err.ok()) return s.err;
  return &s.peer;
}

void StopSharedRgwPeer() {
  Shared& s = TheShared();
  s.peer.Stop();
  s.err = {};
  s.started = false;
}

}  // namespace ruxo::testing
