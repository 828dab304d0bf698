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

// Wide enough that most writes meet a block the device has not queued yet:
// a lost write of such a block cannot be covered by an earlier queued entry
// of it, whose object takes the newest copy.
constexpr uint64_t kRange = 16000;

// A block's content for one version, made cheaply so that the caller issues
// writes as fast as it can: a fixed pattern stamped with block and version.
std::vector<uint8_t> Stamped(uint64_t blocknum, uint32_t version) {
  static const std::vector<uint8_t> pattern = BlockBytes(0, 0);
  std::vector<uint8_t> b = pattern;
  be::PutU64(b.data(), blocknum);
  be::PutU32(b.data() + 8, version);
  return b;
}

// The versions a block may hold after the close: the acknowledged one, and
// those of writes that were refused part-way.
struct BlockVersions {
  uint32_t acked = 0;
  std::set<uint32_t> maybe;
};

class DriverCloseConcurrencyTest : public DriverFixture {
 protected:
  // The I/O caller: aligned writes of 1 to 4 blocks, reads and read-ahead,
  // until the device has refused 50 calls in a row; then an unmap and a
  // read-ahead, which must be refused too.
  void RunIo(Driver& dev, std::atomic<uint64_t>& acked_writes, uint64_t seed = 0) {
    std::mt19937_64 rng(3 + seed);
    int refused_in_a_row = 0;
    while (refused_in_a_row < 50) {
      const uint64_t first = 1 + rng() % (kRange - 4);
      // Mostly single blocks: a write lost at the close then cannot hide
      // behind a refused later part of the same request.
      const uint32_t blocks = rng() % 4 == 0 ? 2 + static_cast<uint32_t>(rng() % 3) : 1;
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
          const uint32_t v = ++next_version_;
          std::vector<uint8_t> data;
          for (uint32_t i = 0; i < blocks; ++i) {
            std::vector<uint8_t> b = Stamped(first + i, v);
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
    constexpr uint64_t kStep = 64;
    for (uint64_t first = 1; first <= kRange; first += kStep) {
      const uint64_t n = std::min(kStep, kRange + 1 - first);
      Result<MallocBuffer> got = restore->Pread(n * kBlockSize, (first - 1) * kBlockSize);
      ASSERT_TRUE(got.ok()) << got.err.message();
      for (uint64_t b = first; b < first + n; ++b) {
        const uint8_t* p = got.value.data() + (b - first) * kBlockSize;
        const std::vector<uint8_t> bytes(p, p + kBlockSize);
        std::set<uint32_t> allowed = versions_[b].maybe;
        allowed.insert(versions_[b].acked);
        bool matched = false;
        for (uint32_t v : allowed) {
          matched = matched || (v == 0 ? bytes == std::vector<uint8_t>(kBlockSize, 0)
                                       : bytes == Stamped(b, v));
        }
        ASSERT_TRUE(matched) << "block " << b << " acknowledged version " << versions_[b].acked;
      }
    }
    EXPECT_TRUE(restore->Close(false).ok());
  }

  std::vector<BlockVersions> versions_ = std::vector<BlockVersions>(kRange + 1);
  uint32_t next_version_ = 0;  // across the devices of a test
};

TEST_F(DriverCloseConcurrencyTest, ACloseDuringHeavyIoKeepsEveryAcknowledgedWrite) {
  // Several devices in turn over one index, each closed at a different
  // moment of its caller's work, so the close meets writes at many points.
  for (uint64_t round = 0; round < 8; ++round) {
    SCOPED_TRACE("device " + std::to_string(round));
    std::shared_ptr<Driver> dev = MustOpen(OffloadSpec());
    ASSERT_NE(dev, nullptr);
    std::atomic<uint64_t> acked{0};
    std::atomic<bool> stop_status{false};
    std::thread io([&] { RunIo(*dev, acked, round); });
    // Status requests arrive from other threads all the while.
    std::thread status([&] {
      while (!stop_status.load()) (void)dev->GetCacheState().ToJson();
    });
    ASSERT_TRUE(testing::WaitFor([&] { return acked.load() >= 100 + 40 * round; }));
    EXPECT_TRUE(dev->Close(false).ok());
    io.join();
    stop_status.store(true);
    status.join();
    EXPECT_GE(dev->GetCacheState().stats->num_device_writes_after_close.load(), 1u);
  }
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
