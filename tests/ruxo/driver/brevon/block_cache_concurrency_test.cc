// Writes, the offload pipeline and reads of one block cache at once: a block
// stays findable while it moves from its queued copy to its staged location
// and into the record index, and the ledger's invariants hold throughout.
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "block_cache_fixture.h"
#include "common/bigendian.h"
#include "driver_fixture.h"

namespace ruxo::brevon {
namespace {

using testing::BlockBytes;
using testing::DriverFixture;
using testing::kBlockSize;
using testing::kObjectBlocks;

// Each writer owns a range of a little more than an object, so objects fill
// while blocks of both ranges are queued, staged and indexed.
constexpr uint64_t kRange = kObjectBlocks + kObjectBlocks / 4;
constexpr uint32_t kWriters = 2;
constexpr uint32_t kPasses = 2;
constexpr uint32_t kRun = 16;

// Version `version` of a block: a fixed pattern stamped with block and version.
void Stamp(uint8_t* block, uint64_t blocknum, uint32_t version) {
  static const std::vector<uint8_t> pattern = BlockBytes(0, 0);
  std::memcpy(block, pattern.data(), kBlockSize);
  be::PutU64(block, blocknum);
  be::PutU32(block + 8, version);
}

// The version of block index i of a range acknowledged once `done` blocks
// of its passes were written (0: never written).
uint32_t Acked(uint64_t done, uint64_t i) {
  if (done <= i) return 0;
  return static_cast<uint32_t>((done - i - 1) / kRange + 1);
}

class BlockCacheConcurrencyTest : public DriverFixture {};

TEST_F(BlockCacheConcurrencyTest, ReadsFindEveryAcknowledgedWriteWhileThePipelineRuns) {
  OpSpec spec = OffloadSpec();
  parseConfig(spec);
  ASSERT_TRUE(validate(spec).ok());
  testing::OpenedBlockCache opened(spec, dir_.File("dev.log"));
  ASSERT_NE(opened.cache(), nullptr);
  BlockCache& bc = *opened.cache();

  std::atomic<uint64_t> done[kWriters] = {};
  std::atomic<uint32_t> writing{kWriters};
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const uint64_t first = 1 + w * kRange;
      for (uint32_t version = 1; version <= kPasses; ++version) {
        for (uint64_t i = 0; i < kRange; i += kRun) {
          const auto n = static_cast<uint32_t>(std::min<uint64_t>(kRun, kRange - i));
          SharedBytes buf = SharedBytes::Allocate(size_t{n} * kBlockSize);
          std::vector<BytesView> views;
          for (uint32_t k = 0; k < n; ++k) {
            Stamp(buf.data() + size_t{k} * kBlockSize, first + i + k, version);
            views.push_back(buf.View(size_t{k} * kBlockSize, kBlockSize));
          }
          Error err = bc.WriteRun(first + i, views);
          EXPECT_TRUE(err.ok()) << err.message();
          done[w].store((version - 1) * kRange + i + n);
        }
      }
      writing.fetch_sub(1);
    });
  }
  std::atomic<uint64_t> reads{0};
  threads.emplace_back([&] {
    std::mt19937_64 rng(7);
    while (writing.load() != 0) {
      const uint32_t w = static_cast<uint32_t>(rng() % kWriters);
      const uint32_t n = 1 + static_cast<uint32_t>(rng() % 8);
      const uint64_t i = rng() % (kRange - n);
      const uint64_t before = done[w].load();
      Result<MallocBuffer> got = bc.ReadOffloadBlocks(1 + w * kRange + i, n);
      ASSERT_TRUE(got.ok()) << got.err.message();
      for (uint32_t k = 0; k < n; ++k) {
        const uint8_t* block = got.value.data() + size_t{k} * kBlockSize;
        const uint64_t blocknum = 1 + w * kRange + i + k;
        const uint32_t acked = Acked(before, i + k);
        if (acked == 0 && be::GetU64(block) == 0) continue;  // not written yet: zeros
        ASSERT_EQ(be::GetU64(block), blocknum);
        ASSERT_GE(be::GetU32(block + 8), acked) << "block " << blocknum;
      }
      reads.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    while (writing.load() != 0) {
      Error check = bc.ledger().CheckInvariants();
      ASSERT_TRUE(check.ok()) << check.message();
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_GT(reads.load(), 0u);

  ASSERT_TRUE(bc.Close(false).ok());
  Error check = bc.ledger().CheckInvariants();
  EXPECT_TRUE(check.ok()) << check.message();
  // Every block is in an indexed local object file now.
  EXPECT_EQ(bc.ledger().queued_blocks(), 0u);
  EXPECT_EQ(bc.ledger().staged_blocks(), 0u);
  EXPECT_EQ(bc.GetState().num_created_objects,
            (uint64_t{kWriters} * kRange * kPasses + kObjectBlocks - 1) / kObjectBlocks);
}

}  // namespace
}  // namespace ruxo::brevon
