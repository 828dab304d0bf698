// The seven entry points against real "fileobjects" devices in the registry.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/tcmuruxo/device_registry.h"
#include "device/tcmuruxo/ruxo_entry.h"
#include "service_fixture.h"

namespace ruxo::tcmuruxo::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

GoString Text(const std::string& s) { return GoString{s.data(), static_cast<ptrdiff_t>(s.size())}; }

template <typename T>
GoSlice Slice(std::vector<T>& v) {
  return GoSlice{v.data(), static_cast<GoInt>(v.size()), static_cast<GoInt>(v.capacity())};
}

class EntryPointsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    device_ = NewDevice();
    Devices().Insert(kId, device_);
  }
  void TearDown() override {
    if (device_) (void)device_->Close(false);
    ServiceFixture::TearDown();
  }

  Json Stats() { return device_->GetCacheState().ToJson()["stats"]; }

  static constexpr int64_t kId = 42;
  DriverPtr device_;
};

TEST_F(EntryPointsTest, OpenParsesTheConfigurationText) {
  const struct {
    std::string text;
    GoInt want;
    std::string log;
  } cases[] = {
      {"file@42@x@8", 42, "INFO: Config str: file@42@x@8\n"},
      {"file@+42@x@8", 42, ""},
      {"@42@@", 42, ""},
      {"file@42@x", -1, "ERR: Invalid config\n"},
      {"a@42@b@c@d", -1, "ERR: Invalid config\n"},
      {"file@4x2@x@8", -11, ""},
      {"file@@x@8", -11, ""},
      {"file@99999999999999999999@x@8", -11, ""},
      {"file@43@x@8", -1, "ERR: Invalid index: 43\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(GoOpen(Text(c.text)), c.want) << c.text;
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (!c.log.empty()) {
      EXPECT_THAT(log, HasSubstr(c.log)) << c.text;
    }
  }
}

TEST_F(EntryPointsTest, OpenRefusesAnUnusableText) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GoOpen(GoString{"a@42@b@1", -1}), -1);
  EXPECT_EQ(GoOpen(GoString{nullptr, 8}), -1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("ERR: Invalid config\n"));
  EXPECT_EQ(GoOpen(GoString{nullptr, 0}), -1);
}

TEST_F(EntryPointsTest, CloseOnlyLogs) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GoClose(kId), 0);
  EXPECT_EQ(GoClose(7), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("INFO: Close fd: 7\n"));
  EXPECT_EQ(GoOpen(Text("a@42@b@1")), kId);  // still registered and open
}

TEST_F(EntryPointsTest, UnregisteredIdsAnswerMinusOne) {
  std::vector<uint64_t> lbas{0};
  std::vector<uint8_t> counts{1};
  char byte = 0;
  ::testing::internal::CaptureStderr();
  GoPread2_return r = GoPread2(7, 0, kBlockSize, 0);
  EXPECT_EQ(r.r0, nullptr);
  EXPECT_EQ(r.r1, -1);
  EXPECT_EQ(GoPwrite(7, reinterpret_cast<GoUintptr>(&byte), 1, 0), -1);
  EXPECT_EQ(GoUnmap(7, 0, kBlockSize), -1);
  EXPECT_EQ(GoReadAhead(7, Slice(lbas), Slice(counts)), -1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = log.find("ERR: Invalid index: 7\n"); at != std::string::npos;
       at = log.find("ERR: Invalid index: 7\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4u) << log;
}

TEST_F(EntryPointsTest, WriteThenReadReturnsTheData) {
  std::vector<uint8_t> data(2 * kBlockSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  const GoInt64 offset = 5 * kBlockSize;
  EXPECT_EQ(GoPwrite(kId, reinterpret_cast<GoUintptr>(data.data()), data.size(), offset),
            static_cast<GoInt64>(data.size()));
  // The write copied: changing the caller's bytes changes nothing.
  std::memset(data.data(), 0, kBlockSize);
  for (size_t i = 0; i < kBlockSize; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);

  GoPread2_return r = GoPread2(kId, 0, data.size(), offset);
  ASSERT_NE(r.r0, nullptr);
  ASSERT_EQ(r.r1, static_cast<GoInt64>(data.size()));
  EXPECT_EQ(std::memcmp(r.r0, data.data(), data.size()), 0);
  std::free(r.r0);
  EXPECT_EQ(GoUnmap(kId, offset, kBlockSize), 0);
}

TEST_F(EntryPointsTest, ZeroByteReadGivesABufferToFree) {
  GoPread2_return r = GoPread2(kId, 0, 0, 3 * kBlockSize);
  EXPECT_NE(r.r0, nullptr);
  EXPECT_EQ(r.r1, 0);
  std::free(r.r0);
}

TEST_F(EntryPointsTest, OversizedWriteFailsWithoutReadingTheBuffer) {
  // The address is never read: 2^31 bytes and more do not fit the copy's
  // signed 32-bit length.
  const GoUintptr nowhere = 16;
  EXPECT_EQ(GoPwrite(kId, nowhere, GoUintptr{1} << 31, 0), -2);
  EXPECT_EQ(GoPwrite(kId, nowhere, (GoUintptr{1} << 32) + kBlockSize, 0), -2);
  EXPECT_EQ(Stats()["num_write_io_requests"], 0);
}

TEST_F(EntryPointsTest, WriteFromNoAddressFailsInsteadOfFaulting) {
  EXPECT_EQ(GoPwrite(kId, 0, kBlockSize, 0), -2);
  EXPECT_EQ(Stats()["num_write_io_requests"], 0);
  EXPECT_EQ(GoPwrite(kId, 0, 0, 0), 0);  // nothing to copy: an ordinary empty write
}

TEST_F(EntryPointsTest, DriverFailuresAnswerMinusTwo) {
  ASSERT_TRUE(device_->Close(false).ok());
  std::vector<uint8_t> block(kBlockSize, 1);
  EXPECT_EQ(GoPwrite(kId, reinterpret_cast<GoUintptr>(block.data()), kBlockSize, 0), -2);
  GoPread2_return r = GoPread2(kId, 0, kBlockSize, kBlockSize);
  EXPECT_EQ(r.r0, nullptr);
  EXPECT_EQ(r.r1, -1);
}

TEST_F(EntryPointsTest, ReadAheadReadsTheEntriesBothListsHold) {
  std::vector<uint64_t> lbas{0, 100};
  std::vector<uint8_t> counts{8, 16};
  EXPECT_EQ(GoReadAhead(kId, Slice(lbas), Slice(counts)), 0);
  EXPECT_EQ(Stats()["num_readahead_requests"], 1);
  EXPECT_EQ(Stats()["num_readahead_req_blocks"], 24);

  std::vector<uint8_t> shorter{8};
  EXPECT_EQ(GoReadAhead(kId, Slice(lbas), Slice(shorter)), 0);
  EXPECT_EQ(Stats()["num_readahead_req_blocks"], 32);
  GoSlice negative{lbas.data(), -1, 0};
  EXPECT_EQ(GoReadAhead(kId, negative, Slice(counts)), 0);
  EXPECT_EQ(Stats()["num_readahead_req_blocks"], 32);
}

// Records the read-ahead announcement and can fail: what a real device
// cannot be made to show or do on demand.
class AnnouncementRecorder : public brevon::Driver {
 public:
  Result<MallocBuffer> Pread(uint32_t, uint64_t) override { return Error::New("unused"); }
  Error Pwrite(SharedBytes, uint32_t, uint64_t) override { return Error::New("unused"); }
  Error Unmap(uint64_t, uint64_t) override { return Error::New("unmap failed"); }
  Error ReadAhead(const std::vector<uint64_t>& blocknums, const std::vector<uint32_t>& counts) override {
    blocknums_ = blocknums;
    counts_ = counts;
    return fail_ ? Error::New("no downloads") : Error();
  }
  Error Close(bool) override { return {}; }
  bool IsShutDown() const override { return false; }
  brevon::CacheState GetCacheState() override { return {}; }

  std::vector<uint64_t> blocknums_;
  std::vector<uint32_t> counts_;
  bool fail_ = false;
};

TEST_F(EntryPointsTest, ReadAheadAnnouncesBlockNumbersFromOne) {
  auto recorder = std::make_shared<AnnouncementRecorder>();
  Devices().Insert(3, recorder);
  std::vector<uint64_t> lbas{0, 100};
  std::vector<uint8_t> counts{8, 16};
  EXPECT_EQ(GoReadAhead(3, Slice(lbas), Slice(counts)), 0);
  EXPECT_EQ(recorder->blocknums_, (std::vector<uint64_t>{1, 101}));
  EXPECT_EQ(recorder->counts_, (std::vector<uint32_t>{8, 16}));

  recorder->fail_ = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(GoReadAhead(3, Slice(lbas), Slice(counts)), -2);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("ERR: ReadAhead() failed, reason: no downloads\n"));
  EXPECT_EQ(GoUnmap(3, 0, kBlockSize), -2);
}

}  // namespace
}  // namespace ruxo::tcmuruxo::testing
