// ruxo_test_launcher: runs a program in private mount (and, for a test, network)
// namespaces, so that it neither sees nor changes what other runs on the
// machine share.
//
//   ruxo_test_launcher [--world] [--bind SRC:DST]... [--chdir DIR] -- PROGRAM ARGS...
//
// --world is how ctest runs every test: a private network namespace with only
//   the loopback interface, up (the library's fixed REST and diagnostics ports
//   are the test's own); /tmp a fresh folder of the host's temporary directory,
//   removed with everything in it when the test ends; an empty /opt/pellux
//   and /etc/ruxo where the host has them (the device and run log directory,
//   the configuration and key files), so every test sees them absent.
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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kLauncherFailed = 125;
// Folders of fixed paths the system uses; the world hides what the host has there.
constexpr const char* kHiddenDirs[] = {"/opt/pellux", "/etc/ruxo"};

struct Options {
  bool world = false;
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
               "usage: ruxo_test_launcher [--world] [--bind SRC:DST]... [--chdir DIR] -- PROGRAM ARGS...\n",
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
    } else if ((a == "--bind" || a == "--chdir") && i + 1 < argc) {
      const std::string v = argv[++i];
      if (a == "--chdir") {
        o.chdir = v;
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

void Bind(const std::string& from, const std::string& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    Fail("bind " + from + " over " + to, errno);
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
    Bind(private_tmp, "/tmp");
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
  std::filesystem::remove_all(private_tmp, ec);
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
