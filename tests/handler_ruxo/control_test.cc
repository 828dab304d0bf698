// Unmap, flush and the exported iovec seek.
#include "handler_fixture.h"
#include "handler_ruxo/handler_ruxo.h"

namespace ruxo::tcmu::testing {
namespace {

using ControlTest = HandlerTest;

// The plug-in tells the two kinds apart by the device name, so the same unmap runs once under each
// name.
TEST_F(ControlTest, UnmapIsForwardedOnlyForOffloadDevices) {
  for (std::string name : {"disk", "offload-disk"}) {
    SCOPED_TRACE(name);
    // SetUp resets only once per test; without this the second pass would also see the first one's
    // calls. It has to precede OpenDevice, whose registration a reset would drop.
    standin::Reset();
    auto dev = OpenDevice(42, "8", name);
    std::vector<UnmapRange> ranges = {{2, 3}, {100, 1}};
    ASSERT_TRUE(dev->QueueUnmap(ranges).ok());
    auto done = dev->Run();
    EXPECT_EQ(done[0].status, kGood);
    EXPECT_EQ(done[0].done_calls, 2);  // one per descriptor
    auto unmaps = standin::CallsOf("GoUnmap");
    if (name == "disk") {
      EXPECT_TRUE(unmaps.empty());
    } else {
      ASSERT_EQ(unmaps.size(), 2u);
      EXPECT_EQ(unmaps[0].offset, 2 * kBlock);
      EXPECT_EQ(unmaps[0].count, 3 * kBlock);
      EXPECT_EQ(unmaps[1].offset, 100 * kBlock);
    }
    // Logged for both names, even when nothing is forwarded. The range {2, 3} is in blocks: 2 *
    // 4096 = 8192 and 3 * 4096 = 12288.
    EXPECT_TRUE(Logged(*dev, "Unmap Offset: 8192, Length:12288\n"));
  }
}

TEST_F(ControlTest, FailedUnmapCompletesWithWriteError) {
  auto dev = OpenDevice(42, "8", "offload");
  // Index 0 is the first GoUnmap call. The device name must contain "offload", or the call that
  // takes this result would not happen.
  standin::InjectResult("GoUnmap", 0, -2);
  ASSERT_TRUE(dev->QueueUnmap(std::vector<UnmapRange>{{0, 1}}).ok());
  EXPECT_EQ(dev->Run()[0].status, kWriteFailed);
  EXPECT_TRUE(Logged(*dev, "GoUnmap failed: ret: -2\n"));
}

TEST_F(ControlTest, FlushCompletesAtOnceWithoutTheLibrary) {
  auto dev = OpenDevice(42, "8");
  // Counted after the open, so that only the flush can change it; the total covers every recorded
  // library function, not just a flush.
  size_t calls_before = standin::Calls().size();
  ASSERT_TRUE(dev->QueueFlush().ok());
  auto done = dev->Run();
  EXPECT_EQ(done[0].status, kGood);
  EXPECT_EQ(done[0].done_calls, 1);
  EXPECT_EQ(standin::Calls().size(), calls_before);
}

TEST_F(ControlTest, SeekInIovecs) {
  // The header supplies only the type, as decltype does not evaluate its operand; the function
  // called is the one in the loaded plug-in.
  auto seek = reinterpret_cast<decltype(&ruxo_seek_in_iovecs)>(host().Symbol("ruxo_seek_in_iovecs"));
  ASSERT_NE(seek, nullptr);
  char mem[300];
  struct Case {
    size_t n;
    size_t consumed;
    std::vector<size_t> lengths;
    size_t third_base_offset;  // of the third entry, from its start
  } cases[] = {
      {250, 2, {0, 0, 50}, 50},
      {300, 3, {0, 0, 0}, 0},  // consumed whole: bases stay
      {100, 1, {0, 100, 100}, 0},
      {30, 0, {70, 100, 100}, 0},
      {0, 0, {100, 100, 100}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // Rebuilt for each case because the seek changes the entries in place. For 250 bytes the first
    // two entries are used up and counted, and the third moves on by 50, leaving 50. An entry that
    // ends exactly at the target counts as consumed, as with 100.
    iovec iov[3] = {{mem, 100}, {mem + 100, 100}, {mem + 200, 100}};
    EXPECT_EQ(seek(iov, c.n), c.consumed);
    EXPECT_EQ((std::vector<size_t>{iov[0].iov_len, iov[1].iov_len, iov[2].iov_len}), c.lengths);
    EXPECT_EQ(static_cast<char*>(iov[2].iov_base), mem + 200 + c.third_base_offset);
  }
}

}  // namespace
}  // namespace ruxo::tcmu::testing
