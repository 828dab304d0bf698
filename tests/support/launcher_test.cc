// The world the launcher gives each test: its own network with the loopback
// interface up, its own /tmp removed afterwards, the machine's log and
// configuration folders hidden, and the test's exit as its own.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/launcher.h"
#include "support/tempdir.h"
#include "support/loopback_port.h"

namespace ruxo::testing {
namespace {

namespace fs = std::filesystem;

// The launcher's world around a bash command line.
ProcessResult InWorld(const std::string& script, const std::vector<ViewBind>& binds = {}) {
  std::vector<std::string> command{RUXO_TEST_LAUNCHER, "--world", "--", "/bin/bash", "-c", script};
  return RunInPrivateView(binds, "", command);
}

// The folders the launcher left in the temporary directory.
std::vector<std::string> WorldsLeft() {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("ruxo-test-world-")) left.push_back(name);
  }
  return left;
}

TEST(LauncherTest, ExitStatusAndSignalPassThrough) {
  EXPECT_EQ(InWorld("exit 7").status, 7);
  EXPECT_EQ(InWorld("kill -TERM $$").status, 128 + SIGTERM);
  EXPECT_EQ(InWorld("true").status, 0);
}

TEST(LauncherTest, OwnNetworkWithLoopbackUp) {
  // A listener of ours is not there; the loopback refuses rather than being
  // unreachable.
  LoopbackPort bound = BindLoopbackPort();
  ASSERT_NE(bound.port, 0);
  ASSERT_EQ(::listen(bound.socket.get(), 1), 0);
  const std::string port = std::to_string(bound.port);
  ProcessResult r = InWorld("exec 3<>/dev/tcp/127.0.0.1/" + port);
  bound.socket.Reset();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
}

TEST(LauncherTest, OwnTmpStartsEmptyAndGoesAfterwards) {
  TempDir mine;
  const auto before = WorldsLeft();
  ProcessResult r = InWorld("ls -A /tmp; echo \"$TMPDIR\"; touch /tmp/left; ls /tmp");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/tmp\nleft\n");
  EXPECT_EQ(WorldsLeft(), before);
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "left"));
}

TEST(LauncherTest, KeepsTheProgramAndTheKeptPathsOfTheHostsTmp) {
  // A program and a tree of files under the host's /tmp, as a checkout there
  // has, and a file beside them that nothing keeps.
  TempDir host("/tmp");
  ASSERT_FALSE(host.path().empty());
  const std::string program = host.File("show");
  std::ofstream(program) << "#!/bin/bash\nfor f; do if [ -e \"$f\" ]; then cat \"$f\"; else echo hidden; fi; done\n";
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directory(host.File("tree"));
  std::ofstream(host.File("tree/data")) << "data\n";
  std::ofstream(host.File("other")) << "other\n";
  const struct {
    std::vector<std::string> keep;
    std::string out;
  } cases[] = {
      {{"--keep", host.File("tree")}, "data\nhidden\n"},
      {{}, "hidden\nhidden\n"},
  };
  const auto before = WorldsLeft();
  for (const auto& c : cases) {
    std::vector<std::string> command{RUXO_TEST_LAUNCHER, "--world"};
    command.insert(command.end(), c.keep.begin(), c.keep.end());
    command.insert(command.end(), {"--", program, host.File("tree/data"), host.File("other")});
    ProcessResult r = RunInPrivateView({}, "", command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.keep.size();
  }
  // The kept tree is still whole after the world's /tmp went.
  EXPECT_EQ(WorldsLeft(), before);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(host.path())) {
    left.push_back(e.path().lexically_relative(host.path()).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other", "show", "tree", "tree/data"}));
}

TEST(LauncherTest, HidesTheMachinesLogFolder) {
  // A machine with a log folder and a file in it, as korbel's users make.
  TempDir opt;
  fs::create_directories(opt.File("pellux/log"));
  std::ofstream(opt.File("pellux/log/old.txt")) << "x";
  ProcessResult r =
      InWorld("ls -A /opt/pellux; touch /opt/pellux/new", {{opt.path(), "/opt"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(opt.File("pellux/log/old.txt")));
  EXPECT_FALSE(fs::exists(opt.File("pellux/new")));
}

TEST(LauncherTest, RefusesAMissingProgramClearly) {
  ProcessResult r = RunInPrivateView({}, "", {"/nonexistent/program"});
  EXPECT_EQ(r.status, 125);
  EXPECT_NE(r.err.find("ruxo_test_launcher: run /nonexistent/program"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ruxo::testing
