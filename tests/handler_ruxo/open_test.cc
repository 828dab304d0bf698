// Registration, open, close and reconfiguration.
#include <cerrno>

#include "handler_fixture.h"

namespace ruxo::tcmu::testing {
namespace {

TEST_F(HandlerTest, RegistersRuxolaneWithoutWorkerThreads) {
  EXPECT_EQ(host().init_result(), 0);
  EXPECT_EQ(init_calls(), 1);
  const tcmur_handler* h = host().handler();
  EXPECT_STREQ(h->name, "Ruxolane");
  EXPECT_STREQ(h->subtype, "ruxo");
  EXPECT_STREQ(h->cfg_desc, "The path to the file to use as a backstore.");
  EXPECT_EQ(h->nr_threads, 0);
  EXPECT_EQ(h->handle_cmd, nullptr);
  EXPECT_NE(h->open, nullptr);
  EXPECT_NE(h->close, nullptr);
  EXPECT_NE(h->read, nullptr);
  EXPECT_NE(h->write, nullptr);
  EXPECT_NE(h->flush, nullptr);
  EXPECT_NE(h->unmap, nullptr);
  EXPECT_NE(h->reconfig, nullptr);
}

// The second OpenDevice argument becomes the fourth "@" field of the configuration, so "8" arrives
// at GoOpen as x@42@y@8.
TEST_F(HandlerTest, OpenBindsTheDeviceAndLogsItsGeometry) {
  auto dev = OpenDevice(42, "8");
  EXPECT_EQ(dev->write_cache_enabled(), 0);
  auto opens = standin::CallsOf("GoOpen");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].text, "x@42@y@8");  // the text after the subtype's "/"
  EXPECT_TRUE(Logged(*dev, "file_open\n"));
  // 4194304 bytes over 4096-byte blocks give the 1024 LBAs.
  EXPECT_TRUE(Logged(*dev, "RUXO Info: (device_size:4194304, block_size:4096, num_lbas:1024)\n"));
  EXPECT_TRUE(Logged(*dev, "config ruxo/x@42@y@8\n"));
  // 1024 MiB of data area over transfers of 2048 blocks of 4 KiB.
  EXPECT_TRUE(Logged(*dev, "open seek size: 128\n"));
  // This value comes from the depth field of the configuration, not from the transfer-size
  // estimate logged just before it.
  EXPECT_TRUE(Logged(*dev, "seek_size:8\n"));
}

// The -1 and -11 from GoOpen appear only in the log text. The open itself returns -EINVAL in each
// case and leaves no private state behind.
TEST_F(HandlerTest, OpenFailures) {
  // Only device 42 exists, so 999 is looked up and missed (-1). "4x2" is not a number (-11), and
  // "x@42@y" has three fields where four are needed (-1).
  standin::RegisterDevice(42, kDeviceBytes);
  struct Case {
    std::string cfgstring;
    bool size_unavailable;
    std::string message;
    int write_cache;  // -1: open failed before reaching it
  } cases[] = {
      {"ruxo-x@42@y@8", false, "no configuration found in cfgstring\n", -1},
      {"ruxo/x@42@y@8", true, "Could not get device size\n", -1},
      {"ruxo/x@999@y@8", false, "could not open x@999@y@8, ret: -1\n", 0},
      {"ruxo/x@4x2@y@8", false, "could not open x@4x2@y@8, ret: -11\n", 0},
      {"ruxo/x@42@y", false, "could not open x@42@y, ret: -1\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfgstring);
    auto dev = CreateRecorded({.name = "disk",
                               .cfgstring = c.cfgstring,
                               .size = kDeviceBytes,
                               .size_unavailable = c.size_unavailable});
    EXPECT_EQ(dev->open_result(), -EINVAL);
    ASSERT_FALSE(dev->log().empty());
    EXPECT_EQ(dev->log().back().text, c.message);
    EXPECT_EQ(dev->log().back().level, LogLevel::kError);
    // The 0 in the last three cases shows that the write cache is already switched off when
    // GoOpen's failure is reported.
    EXPECT_EQ(dev->write_cache_enabled(), c.write_cache);
    EXPECT_EQ(dev->handler_private(), nullptr);
  }
}

// Depths outside 1..256 are held to it; the announcement arrays have room
// for exactly that many entries.
TEST_F(HandlerTest, ReadAheadDepthIsClamped) {
  // Digits are read up to the first other character, so "12abc" gives 12. Text without a leading
  // number counts as 0 and is raised to 1, and twenty nines, too large for 64 bits, still end at
  // 256.
  struct Case {
    std::string field;
    int seek_size;
  } cases[] = {{"3", 3}, {" +5", 5}, {"12abc", 12}, {"0", 1}, {"", 1}, {"-7", 1},
               {"abc", 1}, {"256", 256}, {"257", 256}, {"99999999999999999999", 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE("depth field \"" + c.field + "\"");
    auto dev = OpenDevice(7, c.field);
    EXPECT_TRUE(Logged(*dev, "seek_size:" + std::to_string(c.seek_size) + "\n"));
  }
}

// A transfer size that is 0 in whole KiB cannot serve as a divisor, so the open must still succeed
// and log an estimate of 0.
TEST_F(HandlerTest, SeekSizeEstimateWithTinyTransfersLogsZero) {
  standin::RegisterDevice(42, kDeviceBytes);
  for (uint32_t max_xfer : {0u, 1u}) {  // 0 and 512 bytes: under 1 KiB
    auto dev = CreateRecorded({.name = "disk",
                               .cfgstring = "ruxo/x@42@y@8",
                               .size = kDeviceBytes,
                               .block_size = 512,
                               .max_xfer_len = max_xfer});
    ASSERT_EQ(dev->open_result(), 0);
    EXPECT_TRUE(Logged(*dev, "open seek size: 0\n"));
  }
}

TEST_F(HandlerTest, CloseCallsGoCloseWithTheDeviceId) {
  // Resetting the returned pointer destroys the device at once, and that closes it.
  OpenDevice(42, "8").reset();
  auto closes = standin::CallsOf("GoClose");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].index, 42);
}

TEST_F(HandlerTest, ReconfigureAcceptsOnlyASizeChange) {
  auto dev = OpenDevice(42, "8");
  tcmulib_cfg_info change{};
  change.type = TCMULIB_CFG_DEV_SIZE;
  change.data.dev_size = 2 * kDeviceBytes;
  EXPECT_EQ(dev->Reconfigure(change), 0);
  EXPECT_EQ(dev->config().size, 2 * kDeviceBytes);
  for (tcmulib_cfg_type type : {TCMULIB_CFG_DEV_CFGSTR, TCMULIB_CFG_WRITE_CACHE}) {
    // Only the type changes here. The data still holds the size from the accepted change, so the
    // refusal has to rest on the type alone.
    change.type = type;
    EXPECT_EQ(dev->Reconfigure(change), -EOPNOTSUPP);
  }
}

}  // namespace
}  // namespace ruxo::tcmu::testing
