// Reads and writes: data, iovec walking and statuses.
#include "handler_fixture.h"

namespace ruxo::tcmu::testing {
namespace {

using IoTest = HandlerTest;

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return {v.begin() + at, v.begin() + at + n};
}

TEST_F(IoTest, WriteAndReadBackThroughUnevenIovecs) {
  auto dev = OpenDevice(42, "8");
  auto data = Pattern(64 * kBlock, 3);
  ASSERT_TRUE(dev->WriteBuffer(16, data, {.command_bytes = 16 * kBlock, .iov_entry_bytes = 3000})
                  .ok());
  EXPECT_EQ(Slice(standin::Contents(42), 16 * kBlock, data.size()), data);

  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(dev->ReadBuffer(16, back, {.command_bytes = 8 * kBlock, .iov_entry_bytes = 5000,
                                         .queue_depth = 4})
                  .ok());
  EXPECT_EQ(back, data);
  // One library call per iovec entry, each with its own byte range.
  auto writes = standin::CallsOf("GoPwrite");
  ASSERT_EQ(writes.size(), 4u * 22);  // 65536-byte commands in entries of 3000
  EXPECT_EQ(writes[1].offset, int64_t{16} * kBlock + 3000);
  EXPECT_EQ(writes[21].count, 65536u - 21 * 3000);
}

TEST_F(IoTest, ShortLibraryReadsAreResumedInTheSameEntry) {
  auto dev = OpenDevice(42, "8");
  auto data = Pattern(2 * kBlock, 9);
  ASSERT_TRUE(dev->WriteBuffer(0, data, {}).ok());
  standin::InjectResult("GoPread2", 0, 1000);  // the first call returns 1000 bytes
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(dev->ReadBuffer(0, back, {}).ok());
  EXPECT_EQ(back, data);
  auto reads = standin::CallsOf("GoPread2");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].offset, 1000);
  EXPECT_EQ(reads[1].count, 2 * kBlock - 1000u);
}

TEST_F(IoTest, FailuresCompleteWithTheirStatusAndTouchNothingAfter) {
  struct Case {
    const char* name;
    const char* entry;
    int64_t result;
    int status;
  } cases[] = {
      {"read fails", "GoPread2", -1, kReadFailed},
      {"read returns more than the entry", "GoPread2", 2 * kBlock, kReadFailed},
      {"write fails", "GoPwrite", -2, kWriteFailed},
      {"write reports more than given", "GoPwrite", 2 * kBlock, kWriteFailed},
      {"write falls short", "GoPwrite", 100, kWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::Reset();
    auto dev = OpenDevice(42, "1");
    std::vector<uint8_t> buf(4 * kBlock, 0xEE);
    bool read = std::string(c.entry) == "GoPread2";
    // Four one-block entries; the second call fails.
    auto ticket = read ? dev->QueueRead(0, 4, buf, kBlock) : dev->QueueWrite(0, 4, buf, kBlock);
    ASSERT_TRUE(ticket.ok());
    standin::InjectResult(c.entry, 1, c.result);
    auto done = dev->Run();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, c.status);
    EXPECT_EQ(done[0].done_calls, 1);
    EXPECT_EQ(standin::CallsOf(c.entry).size(), 2u);
    if (read) {
      EXPECT_EQ(buf[2 * kBlock], 0xEE);  // later entries untouched
    }
  }
}

// An iovec array holding fewer bytes than the command's length: the loops
// stop at the last entry and fail instead of walking past it.
TEST_F(IoTest, IovecsShorterThanTheCommandFail) {
  auto dev = OpenDevice(42, "1");
  std::vector<uint8_t> buf(kBlock, 1);
  for (uint8_t opcode : {op::kRead10, op::kWrite10}) {
    uint8_t cdb[10] = {opcode, 0, 0, 0, 0, 0, 0, 0, 2, 0};  // two blocks
    std::vector<iovec> iov = {{buf.data(), 1000}, {buf.data() + 1000, kBlock - 1000}};
    ASSERT_TRUE(dev->Queue(cdb, iov).ok());
    auto done = dev->Run();
    EXPECT_EQ(done[0].status, opcode == op::kRead10 ? kReadFailed : kWriteFailed);
  }
  EXPECT_EQ(standin::CallsOf("GoPread2").size(), 2u);
  EXPECT_EQ(standin::CallsOf("GoPwrite").size(), 2u);
}

// Entries longer than the command: nothing past its length is moved.
TEST_F(IoTest, LibraryCallsNeverExceedTheCommandLength) {
  auto dev = OpenDevice(42, "1");
  std::vector<uint8_t> buf(3 * kBlock, 5);
  for (uint8_t opcode : {op::kWrite10, op::kRead10}) {
    uint8_t cdb[10] = {opcode, 0, 0, 0, 0, 0, 0, 0, 1, 0};  // one block
    ASSERT_TRUE(dev->Queue(cdb, {{buf.data(), buf.size()}}).ok());
    EXPECT_EQ(dev->Run()[0].status, kGood);
  }
  EXPECT_EQ(standin::CallsOf("GoPwrite").at(0).count, kBlock);
  EXPECT_EQ(standin::CallsOf("GoPread2").at(0).count, kBlock);
  EXPECT_EQ(standin::Contents(42)[kBlock], 0);
}

TEST_F(IoTest, EmptyEntryEndsTheReadWithGoodStatus) {
  auto dev = OpenDevice(42, "1");
  std::vector<uint8_t> buf(2 * kBlock, 0xAB);
  uint8_t cdb[10] = {op::kRead10, 0, 0, 0, 0, 0, 0, 0, 2, 0};
  std::vector<iovec> iov = {{buf.data(), kBlock}, {buf.data() + kBlock, 0},
                            {buf.data() + kBlock, kBlock}};
  ASSERT_TRUE(dev->Queue(cdb, iov).ok());
  EXPECT_EQ(dev->Run()[0].status, kGood);
  EXPECT_EQ(standin::CallsOf("GoPread2").size(), 2u);
  EXPECT_EQ(buf[kBlock], 0xAB);  // the entry after the empty one is left alone
}

// The seek after an empty entry must not run off an array that holds
// fewer bytes than the entry count.
TEST_F(IoTest, EmptyOnlyEntryDoesNotSeekPastTheArray) {
  auto dev = OpenDevice(42, "1");
  uint8_t byte = 0;
  uint8_t cdb[10] = {op::kRead10, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  // The host keeps exactly one entry on the heap: an overrun shows under ASan.
  ASSERT_TRUE(dev->Queue(cdb, {{&byte, 0}}).ok());
  EXPECT_EQ(dev->Run()[0].status, kGood);
}

TEST_F(IoTest, UnregisteredIdFailsReadsAndWrites) {
  auto dev = OpenDevice(42, "1");
  standin::Reset();  // the library forgets the device
  std::vector<uint8_t> buf(kBlock);
  EXPECT_FALSE(dev->WriteBuffer(0, buf, {.command_bytes = kBlock}).ok());
  EXPECT_FALSE(dev->ReadBuffer(0, buf, {.command_bytes = kBlock}).ok());
  EXPECT_TRUE(Logged(*dev, "read failed: ret: 18446744073709551615\n"));
  EXPECT_TRUE(Logged(*dev, "write failed: ret: 18446744073709551615\n"));
}

}  // namespace
}  // namespace ruxo::tcmu::testing
