// A close that arrives while the device's I/O caller is busy, and two
// closes at once: every write acknowledged before the close survives it,
// every call after it is refused without touching what the close tore down,
// and the block cache shuts down once.
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.h"

namespace ruxo::brevon {
namespace {

using testing::BlockBytes;
using testing::DriverFixture;
using testing::kBlockSize;

constexpr uint64_t kRange = 512;

// The versions a block may hold after the close: the acknowledged one, and
// those of writes that were refused part-way.
struct BlockVersions {
  uint32_t acked = 0;
  std::set<uint32_t> maybe;
};

class DriverCloseConcurrencyTest : public DriverFixture {
 protected:
  // The I/O caller: aligned writes of 1 to 4 blocks, reads, read-ahead and
  // unmaps, until the device has refused `refusals` calls in a row.
  void RunIo(Driver& dev, std::atomic<uint64_t>& acked_writes) {
    std::mt19937_64 rng(3);
    uint32_t next_version = 0;
    int refused_in_a_row = 0;
    while (refused_in_a_row < 50) {
      const uint64_t first = 1 + rng() % (kRange - 4);
      const uint32_t blocks = 1 + static_cast<uint32_t>(rng() % 4);
      switch (rng() % 8) {
        case 0: {
          Result<MallocBuffer> r = dev.Pread(blocks * kBlockSize, (first - 1) * kBlockSize);
          refused_in_a_row = r.ok() ? 0 : refused_in_a_row + 1;
          break;
        }
        case 1:
          (void)dev.ReadAhead({first, first + blocks}, {blocks, blocks});
          break;
        default: {
          const uint32_t v = ++next_version;
          std::vector<uint8_t> data;
          for (uint32_t i = 0; i < blocks; ++i) {
            std::vector<uint8_t> b = BlockBytes(first + i, v);
            data.insert(data.end(), b.begin(), b.end());
          }
          if (WriteBlockRun(dev, first, data)) {
            for (uint32_t i = 0; i < blocks; ++i) versions_[first + i] = {v, {}};
            acked_writes.fetch_add(1);
            refused_in_a_row = 0;
          } else {
            for (uint32_t i = 0; i < blocks; ++i) versions_[first + i].maybe.insert(v);
            ++refused_in_a_row;
          }
        }
      }
    }
    // Calls the close has refused stay refused, unmaps included.
    EXPECT_FALSE(dev.Unmap(0, 8 * kBlockSize).ok());
    EXPECT_FALSE(dev.ReadAhead({1}, {8}).ok());
  }

  static bool WriteBlockRun(Driver& dev, uint64_t first, const std::vector<uint8_t>& data) {
    return Write(dev, (first - 1) * kBlockSize, data).ok();
  }

  // Every block holds its acknowledged version or a refused later one.
  void ExpectSurvivors() {
    std::shared_ptr<Driver> restore = MustOpen(RestoreSpec());
    ASSERT_NE(restore, nullptr);
    for (uint64_t b = 1; b <= kRange; ++b) {
      Result<MallocBuffer> got = restore->Pread(kBlockSize, (b - 1) * kBlockSize);
      ASSERT_TRUE(got.ok()) << got.err.message();
      const std::vector<uint8_t> bytes(got.value.data(), got.value.data() + kBlockSize);
      std::set<uint32_t> allowed = versions_[b].maybe;
      allowed.insert(versions_[b].acked);
      bool matched = false;
      for (uint32_t v : allowed) {
        matched = matched || (v == 0 ? bytes == std::vector<uint8_t>(kBlockSize, 0)
                                     : bytes == BlockBytes(b, v));
      }
      ASSERT_TRUE(matched) << "block " << b << " acknowledged version " << versions_[b].acked;
    }
    EXPECT_TRUE(restore->Close(false).ok());
  }

  std::vector<BlockVersions> versions_ = std::vector<BlockVersions>(kRange + 1);
};

TEST_F(DriverCloseConcurrencyTest, ACloseDuringHeavyIoKeepsEveryAcknowledgedWrite) {
  std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
  ASSERT_NE(dev, nullptr);
  std::atomic<uint64_t> acked{0};
  std::atomic<bool> stop_status{false};
  std::thread io([&] { RunIo(*dev, acked); });
  // Status requests arrive from other threads all the while.
  std::thread status([&] {
    while (!stop_status.load()) (void)dev->GetCacheState().ToJson();
  });
  ASSERT_TRUE(testing::WaitFor([&] { return acked.load() >= 300; }));
  EXPECT_TRUE(dev->Close(false).ok());
  io.join();
  stop_status.store(true);
  status.join();
  EXPECT_GE(dev->GetCacheState().Stats->num_device_writes_after_close.load(), 1u);
  ExpectSurvivors();
}

TEST_F(DriverCloseConcurrencyTest, TwoClosesAtOnceShutTheBlockCacheOnce) {
  std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
  ASSERT_NE(dev, nullptr);
  std::atomic<uint64_t> acked{0};
  std::thread io([&] { RunIo(*dev, acked); });
  ASSERT_TRUE(testing::WaitFor([&] { return acked.load() >= 100; }));
  std::atomic<int> go{0};
  Error results[2];
  std::thread closers[2];
  for (int i = 0; i < 2; ++i) {
    closers[i] = std::thread([&, i] {
      go.fetch_add(1);
      while (go.load() < 2) {
      }
      results[i] = dev->Close(i == 1);
    });
  }
  for (std::thread& t : closers) t.join();
  io.join();
  // The one that came second finds the device closed; neither fails.
  EXPECT_TRUE(results[0].ok()) << results[0].message();
  EXPECT_TRUE(results[1].ok()) << results[1].message();
  const std::string log = DeviceLogs();
  EXPECT_EQ(Count(log, "INFO: flush thread exited...\n"), 1u);
  EXPECT_EQ(Count(log, "INFO: Closing download handler...\n"), 1u);
  EXPECT_EQ(Count(log, "INFO: Driver is already closed\n"), 1u);
}

}  // namespace
}  // namespace ruxo::brevon
