// The plug-in in a daemon that exports only what tcmu-runner 1.5.4 does:
// no ring peek, no device name accessor. It serves I/O without look-ahead
// and finds the backstore name from the device's UIO device in sysfs.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "common/error.h"
#include "handler_fixture.h"

namespace ruxo::tcmu::testing {
namespace {

constexpr const char* kSysClass = "/sys/class";
constexpr const char* kLookAheadOff =
    "read-ahead announcements off: the daemon offers no command ring look-ahead\n";

// This process gets a mount namespace of its own with an empty tmpfs over
// /sys/class, where the test makes up UIO devices for the plug-in to find.
Error MakePrivateUioClass() {
  if (unshare(CLONE_NEWNS) != 0) return Error::FromErrno("unshare(CLONE_NEWNS)", errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Error::FromErrno("making / private", errno);
  }
  if (mount("tmpfs", kSysClass, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k") != 0) {
    return Error::FromErrno("mounting a tmpfs over /sys/class", errno);
  }
  if (mkdir("/sys/class/uio", 0755) != 0) return Error::FromErrno("mkdir /sys/class/uio", errno);
  return Error();
}

void AddUio(const std::string& uio, const std::string& name_text) {
  std::string dir = "/sys/class/uio/" + uio;
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
  std::ofstream(dir + "/name") << name_text;
}

class StockDaemonTest : public HandlerTest {
 protected:
  static void SetUpTestSuite() {
    Error err = MakePrivateUioClass();
    ASSERT_TRUE(err.ok()) << err.message();
    AddUio("uio1", "tcm-user/1/plain-disk/ruxo/x@42@y@8\n");
    AddUio("uio2", "tcm-user/3/my-offload-7/ruxo/x@42@y@8\n");
    AddUio("uio3", "not a tcm-user name\n");
    HandlerTest::SetUpTestSuite();
  }

  // A device over library device 42 on UIO device `uio`, look-ahead depth 8.
  std::unique_ptr<Device> OpenOn(const std::string& uio) {
    standin::RegisterDevice(42, kDeviceBytes);
    auto dev = CreateRecorded({.name = "ignored-offload-name",
                               .uio_name = uio,
                               .cfgstring = "ruxo/x@42@y@8",
                               .size = kDeviceBytes,
                               .block_size = kBlock});
    EXPECT_EQ(dev->open_result(), 0);
    return dev;
  }

  static size_t Count(const Device& dev, const std::string& text) {
    return std::count_if(dev.log().begin(), dev.log().end(),
                         [&](const LogLine& l) { return l.text == text; });
  }

  // Whether an UNMAP on the device reaches the library (offload devices).
  static bool UnmapForwarded(Device& dev) {
    size_t before = standin::CallsOf("GoUnmap").size();
    EXPECT_TRUE(dev.Unmap(4, 2).ok());
    return standin::CallsOf("GoUnmap").size() > before;
  }
};

TEST_F(StockDaemonTest, PlugInLoadsAndRegisters) {
  EXPECT_EQ(host().init_result(), 0);
  EXPECT_STREQ(host().handler()->name, "Ruxolane");
  EXPECT_STREQ(host().handler()->subtype, "ruxo");
}

TEST_F(StockDaemonTest, ReadsWritesFlushAndUnmapAreServed) {
  auto dev = OpenOn("uio2");
  auto data = Pattern(32 * kBlock, 5);
  ASSERT_TRUE(dev->WriteBuffer(8, data, {.command_bytes = 4 * kBlock, .queue_depth = 4}).ok());
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(dev->ReadBuffer(8, back, {.command_bytes = 4 * kBlock, .queue_depth = 8}).ok());
  EXPECT_EQ(back, data);
  EXPECT_TRUE(dev->Flush().ok());
  EXPECT_TRUE(UnmapForwarded(*dev));
  EXPECT_EQ(dev->cursor_faults(), 0u);
}

TEST_F(StockDaemonTest, LookAheadIsOffAndEachDeviceLogSaysSoOnce) {
  auto first = OpenOn("uio1");
  auto second = OpenOn("uio1");
  std::vector<uint8_t> buf(16 * kBlock);
  for (Device* dev : {first.get(), second.get()}) {
    ASSERT_TRUE(dev->ReadBuffer(0, buf, {.command_bytes = kBlock, .queue_depth = 8}).ok());
    ASSERT_TRUE(dev->ReadBuffer(0, buf, {.command_bytes = kBlock, .queue_depth = 8}).ok());
    EXPECT_EQ(Count(*dev, kLookAheadOff), 1u);
  }
  EXPECT_TRUE(standin::CallsOf("GoReadAhead").empty());
  EXPECT_EQ(standin::CallsOf("GoPread2").size(), 64u);
}

TEST_F(StockDaemonTest, OffloadDevicesAreNamedByTheirUioDevice) {
  struct Case {
    const char* uio;
    bool offload;
    const char* logged;  // an error the open logs, or null
  } cases[] = {
      {"uio1", false, nullptr},
      {"uio2", true, nullptr},
      {"uio3", false,
       "could not read the backstore name of uio3: Invalid argument; taken as no offload device\n"},
      {"uio9", false,
       "could not read the backstore name of uio9: No such file or directory; taken as no "
       "offload device\n"},
      {"..", false,
       "could not read the backstore name of ..: Invalid argument; taken as no offload device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uio);
    auto dev = OpenOn(c.uio);
    EXPECT_EQ(UnmapForwarded(*dev), c.offload);
    bool any_error = std::any_of(dev->log().begin(), dev->log().end(),
                                 [](const LogLine& l) { return l.level == LogLevel::kError; });
    EXPECT_EQ(any_error, c.logged != nullptr);
    if (c.logged != nullptr) {
      EXPECT_EQ(Count(*dev, c.logged), 1u);
    }
  }
}

}  // namespace
}  // namespace ruxo::tcmu::testing
