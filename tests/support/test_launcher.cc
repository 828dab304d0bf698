// ruxo_test_launcher: runs a program in private mount (and, for a test, network)
// namespaces, so that it neither sees nor changes what other runs on the
// machine share.
//
//   ruxo_test_launcher [--world [--keep PATH]...] [--bind SRC:DST]... [--chdir DIR]
//                      -- PROGRAM ARGS...
//
// --world is how ctest runs every test: a private network namespace with only
//   the loopback interface, up (the library's fixed REST and diagnostics ports
//   are the test's own); /tmp a fresh folder of the host's temporary directory,
//   removed with everything in it when the test ends; an empty /opt/pellux
//   and /etc/ruxo where the host has them (the device and run log directory,
//   the configuration and key files), so every test sees them absent.
// --keep PATH: what of the host's /tmp stays in the world's, at its own path
//   (ctest keeps the source and build trees, so a checkout under /tmp tests).
//   PROGRAM, when named by a path, is kept too.
// --bind mounts SRC over DST, --chdir changes to DIR, in that order; a test uses
//   them to give a child program a view of its own (the tests of korbel give
//   each run its own /opt).
// Without root it first enters a user namespace in which it is root; where
// that is refused, it fails and says why.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kLauncherFailed = 125;
// Folders of fixed paths the system uses; the world hides what the host has there.
constexpr const char* kHiddenDirs[] = {"/opt/pellux", "/etc/ruxo"};

struct Options {
  bool world = false;
  std::vector<std::string> keep;
  std::vector<std::pair<std::string, std::string>> binds;
  std::string chdir;
  std::vector<char*> command;
};

[[noreturn]] void Fail(const std::string& what, int err) {
  std::fprintf(stderr, "ruxo_test_launcher: %s: %s\n", what.c_str(), std::strerror(err));
  std::exit(kLauncherFailed);
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "ruxo_test_launcher: %s\n"
               "usage: ruxo_test_launcher [--world [--keep PATH]...] [--bind SRC:DST]... [--chdir DIR]\n"
               "                          -- PROGRAM ARGS...\n",
               why);
  std::exit(kLauncherFailed);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string a = argv[i];
    if (a == "--world") {
      o.world = true;
    } else if ((a == "--bind" || a == "--chdir" || a == "--keep") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--chdir") {
        o.chdir = v;
        continue;
      }
      if (a == "--keep") {
        o.keep.push_back(v);
        continue;
      }
      const size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) Usage("--bind takes SRC:DST");
      o.binds.emplace_back(v.substr(0, colon), v.substr(colon + 1));
    } else {
      Usage(("unknown option " + a).c_str());
    }
  }
  if (i + 1 >= argc) Usage("no program to run");
  o.command.assign(argv + i + 1, argv + argc);
  o.command.push_back(nullptr);
  if (std::strchr(o.command[0], '/') != nullptr) o.keep.emplace_back(o.command[0]);
  return o;
}

void WriteProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) Fail(std::string("open ") + path, errno);
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    Fail(std::string("write ") + path, errno);
  }
  ::close(fd);
}

// Root in a user namespace of our own, mapped to the caller's ids, so the
// files made there belong to the caller.
void BecomeNamespaceRoot() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    Fail("not root and no user namespace (run as root, or allow unprivileged user namespaces)", errno);
  }
  WriteProcFile("/proc/self/setgroups", "deny");
  WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

void BringLoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) Fail("socket", errno);
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) Fail("read the flags of lo", errno);
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Fail("bring lo up", errno);
  ::close(s);
}

void Bind(const fs::path& from, const fs::path& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    Fail("bind " + from.string() + " over " + to.string(), errno);
  }
}

void HideHostDirs() {
  for (const char* dir : kHiddenDirs) {
    struct stat st {};
    if (::lstat(dir, &st) != 0) continue;  // absent already
    if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) {
      Fail(std::string("mount an empty file system over ") + dir, errno);
    }
  }
}

// Whether `p` lies inside the folder `dir` (both real paths).
bool IsWithin(const fs::path& p, const fs::path& dir) {
  const auto [d, _] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  return d == dir.end() && p != dir;
}

// The kept paths that lie under the host's /tmp (`tmp`, a real path), as real
// paths, leaving out those inside another one; a path that does not exist
// has nothing to keep.
std::vector<fs::path> KeptUnder(const fs::path& tmp, const std::vector<std::string>& keep) {
  std::vector<fs::path> under;
  for (const std::string& k : keep) {
    std::error_code ec;
    fs::path real = fs::canonical(k, ec);
    if (ec) continue;
    if (real == tmp) Usage(("--keep " + k + " would keep the whole of the host's /tmp").c_str());
    if (IsWithin(real, tmp)) under.push_back(std::move(real));
  }
  std::sort(under.begin(), under.end());
  std::vector<fs::path> outer;
  for (fs::path& p : under) {
    if (outer.empty() || !IsWithin(p, outer.back())) outer.push_back(std::move(p));
  }
  return outer;
}

// Mounts each kept path of the host's /tmp at its own path inside the private
// one, before that goes over /tmp (whose recursive bind carries them along).
void KeepInPrivateTmp(const std::vector<std::string>& keep, const std::string& private_tmp) {
  std::error_code ec;
  const fs::path tmp = fs::canonical("/tmp", ec);
  if (ec) Fail("find the real path of /tmp", ec.value());
  for (const fs::path& from : KeptUnder(tmp, keep)) {
    const fs::path to = fs::path(private_tmp) / from.lexically_relative(tmp);
    fs::create_directories(to.parent_path(), ec);
    if (ec) Fail("make " + to.parent_path().string(), ec.value());
    if (fs::is_directory(from)) {
      fs::create_directory(to, ec);
      if (ec) Fail("make " + to.string(), ec.value());
    } else {
      // A file is mounted over a file.
      const int made = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (made < 0) Fail("make " + to.string(), errno);
      ::close(made);
    }
    Bind(from, to);
  }
}

// In the caller's process: private namespaces, the mounts, then the program.
[[noreturn]] void EnterAndRun(const Options& o, const std::string& private_tmp) {
  if (::geteuid() != 0) BecomeNamespaceRoot();
  if (::unshare(CLONE_NEWNS | (o.world ? CLONE_NEWNET : 0)) != 0) Fail("unshare", errno);
  // Nothing mounted here reaches the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Fail("make the mounts private", errno);
  }
  if (o.world) {
    BringLoopbackUp();
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    KeepInPrivateTmp(o.keep, private_tmp);
    Bind(private_tmp, "/tmp");
    // A working folder under /tmp is entered again, so that it is the kept
    // one (or, where not kept, stays the host's folder it was).
    if (!ec) (void)::chdir(cwd.c_str());
    ::setenv("TMPDIR", "/tmp", 1);
    HideHostDirs();
  }
  for (const auto& [from, to] : o.binds) Bind(from, to);
  if (!o.chdir.empty() && ::chdir(o.chdir.c_str()) != 0) Fail("chdir " + o.chdir, errno);
  ::execvp(o.command[0], o.command.data());
  Fail(std::string("run ") + o.command[0], errno);
}

pid_t g_child = -1;

void ForwardSignal(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

// Runs the program in a child and removes its /tmp once it has ended; exits
// as the child did.
[[noreturn]] void RunInWorld(const Options& o) {
  const char* host_tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(host_tmp != nullptr && *host_tmp != '\0' ? host_tmp : "/tmp") +
                     "/ruxo-test-world-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("make a private /tmp in " + tmpl, errno);
  const std::string private_tmp = tmpl;
  ::fflush(nullptr);
  g_child = ::fork();
  if (g_child < 0) Fail("fork", errno);
  if (g_child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    EnterAndRun(o, private_tmp);
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, ForwardSignal);
  int status = 0;
  while (::waitpid(g_child, &status, 0) < 0) {
    if (errno != EINTR) Fail("wait", errno);
  }
  std::error_code ec;
  fs::remove_all(private_tmp, ec);
  if (ec) std::fprintf(stderr, "ruxo_test_launcher: remove %s: %s\n", private_tmp.c_str(), ec.message().c_str());
  if (WIFSIGNALED(status)) {
    // Ends the same way, so ctest reports the signal.
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    struct rlimit none {};
    ::setrlimit(RLIMIT_CORE, &none);
    ::raise(sig);
    std::exit(128 + sig);
  }
  std::exit(ec ? kLauncherFailed : WEXITSTATUS(status));
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  if (o.world) RunInWorld(o);
  EnterAndRun(o, "");
}
