// Look-ahead in the command ring and the announcements it makes.
#include "handler_fixture.h"

namespace ruxo::tcmu::testing {
namespace {

class ReadAheadTest : public HandlerTest {
 protected:
  void QueueRead(Device& dev, uint64_t lba, uint32_t blocks, CdbSize size = CdbSize::kAuto) {
    ASSERT_TRUE(dev.QueueRead(lba, blocks, buf_, 0, size).ok());
  }
  void QueueWrite(Device& dev, uint64_t lba) {
    ASSERT_TRUE(dev.QueueWrite(lba, 1, buf_).ok());
  }
  // Runs the ring; every command must have completed once with status 0.
  void RunGood(Device& dev) {
    for (const Completion& c : dev.Run()) {
      EXPECT_EQ(c.status, kGood) << "ticket " << c.ticket;
      EXPECT_EQ(c.done_calls, 1) << "ticket " << c.ticket;
    }
    EXPECT_EQ(dev.cursor_faults(), 0u);
  }
  // Shared by every queued command; large enough for the largest.
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(512 * kBlock);
};

TEST_F(ReadAheadTest, ReadsBehindTheCurrentOneAreAnnouncedOnce) {
  auto dev = OpenDevice(42, "8");
  QueueRead(*dev, 10, 2);   // served first: looks ahead
  QueueRead(*dev, 20, 4);
  QueueWrite(*dev, 30);
  QueueRead(*dev, 40, 8);
  QueueRead(*dev, 50, 1);   // counts down the first announced
  RunGood(*dev);
  auto ahead = standin::CallsOf("GoReadAhead");
  ASSERT_EQ(ahead.size(), 1u);
  EXPECT_EQ(ahead[0].index, 42);
  EXPECT_EQ(ahead[0].lbas, (std::vector<uint64_t>{10, 20, 40, 50}));
  EXPECT_EQ(ahead[0].counts, (std::vector<uint8_t>{2, 4, 8, 1}));
}

// The table of the look-ahead: depth 8, READ WRITE READ queued behind the
// current READ: one announcement of three; the next two reads peek nothing;
// the third looks ahead again.
TEST_F(ReadAheadTest, PendingAnnouncementsAreCountedDown) {
  auto dev = OpenDevice(42, "8");
  QueueRead(*dev, 0, 1);
  QueueRead(*dev, 1, 1);
  QueueWrite(*dev, 2);
  QueueRead(*dev, 3, 1);
  RunGood(*dev);
  auto ahead = standin::CallsOf("GoReadAhead");
  ASSERT_EQ(ahead.size(), 1u);
  EXPECT_EQ(ahead[0].lbas, (std::vector<uint64_t>{0, 1, 3}));

  // Reads 1 and 3 were announced: they peeked nothing although read 1 had
  // read 3 behind it. The read after them looks ahead again.
  QueueRead(*dev, 100, 1);
  QueueRead(*dev, 101, 1);
  RunGood(*dev);
  ahead = standin::CallsOf("GoReadAhead");
  ASSERT_EQ(ahead.size(), 2u);
  EXPECT_EQ(ahead[1].lbas, (std::vector<uint64_t>{100, 101}));
  EXPECT_TRUE(Logged(*dev, "Read Array Start lba(1): 101, number of lbas: 1, last lba: 101\n"));
}

TEST_F(ReadAheadTest, AnnouncementShapes) {
  struct Case {
    const char* name;
    std::string depth;
    std::vector<char> behind;  // 'R' READ, 'W' WRITE
    std::vector<uint64_t> announced;  // empty: no announcement
  } cases[] = {
      {"depth 1 peeks nothing", "1", {'R', 'R'}, {}},
      {"only a WRITE behind", "8", {'W'}, {0}},
      {"nothing queued", "8", {}, {}},
      {"depth bounds the peeks", "3", {'R', 'R', 'R', 'R'}, {0, 1, 2}},
      {"writes use up peeks", "3", {'W', 'W', 'R'}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::Reset();
    auto dev = OpenDevice(42, c.depth);
    QueueRead(*dev, 0, 1);
    uint64_t lba = 1;
    for (char k : c.behind) {
      if (k == 'R') QueueRead(*dev, lba++, 1); else QueueWrite(*dev, 500);
    }
    // Only the first command's look-ahead matters: serve it alone.
    auto first = dev->Run();
    auto ahead = standin::CallsOf("GoReadAhead");
    if (c.announced.empty()) {
      EXPECT_TRUE(ahead.empty());
    } else {
      ASSERT_FALSE(ahead.empty());
      EXPECT_EQ(ahead[0].lbas, c.announced);
    }
    EXPECT_EQ(dev->cursor_faults(), 0u);
    EXPECT_EQ(first[0].status, kGood);
  }
}

// The 8-bit counts hold a longer READ as its first 255 blocks, which cover
// the same 32-block chunks as a whole 256-block READ.
TEST_F(ReadAheadTest, EveryReadFormIsSeenAndLongReadsAreHeldTo255Blocks) {
  auto dev = OpenDevice(42, "8");
  QueueRead(*dev, 0, 1, CdbSize::k10);
  QueueRead(*dev, 8, 256, CdbSize::k6);  // 6-byte length 0: 256 blocks
  QueueRead(*dev, 16, 300, CdbSize::k12);
  QueueRead(*dev, 1, 3, CdbSize::k16);
  RunGood(*dev);
  auto ahead = standin::CallsOf("GoReadAhead");
  ASSERT_EQ(ahead.size(), 1u);
  EXPECT_EQ(ahead[0].lbas, (std::vector<uint64_t>{0, 8, 16, 1}));
  EXPECT_EQ(ahead[0].counts, (std::vector<uint8_t>{1, 255, 255, 3}));
  EXPECT_TRUE(Logged(*dev, "Read Next Start lba(3): 16, number of lbas: 255, last lba: 270\n"));
}

TEST_F(ReadAheadTest, OffloadDevicesNeverLookAhead) {
  for (std::string name : {"offload", "vol-offload-7", "myoffloaddisk"}) {
    SCOPED_TRACE(name);
    standin::Reset();
    auto dev = OpenDevice(42, "8", name);
    QueueRead(*dev, 0, 1);
    QueueRead(*dev, 1, 1);
    RunGood(*dev);
    EXPECT_TRUE(standin::CallsOf("GoReadAhead").empty());
  }
}

// A depth far above the bound, with more READs queued than an announcement
// can hold: the announcement stops at 256 entries.
TEST_F(ReadAheadTest, HugeDepthIsHeldTo256Entries) {
  auto dev = OpenDevice(42, "100000");
  for (uint64_t lba = 0; lba < 300; ++lba) QueueRead(*dev, lba % 256, 1);
  RunGood(*dev);
  auto ahead = standin::CallsOf("GoReadAhead");
  ASSERT_GE(ahead.size(), 1u);
  EXPECT_EQ(ahead[0].lbas.size(), 256u);
  EXPECT_EQ(ahead[0].counts.size(), 256u);
}

}  // namespace
}  // namespace ruxo::tcmu::testing
