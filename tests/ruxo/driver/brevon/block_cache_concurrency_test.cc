// Writes, the offload pipeline and reads of one block cache at once: a block
// stays findable while it moves from its queued copy to its staged location
// and into the record index, and the ledger's invariants hold throughout.
#include <atomic>
#include <cstring>
#include <random>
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

// A little more than two objects, written twice: while the I/O caller
// writes and reads, earlier blocks are staged and indexed behind it.
constexpr uint64_t kRange = 2 * kObjectBlocks + kObjectBlocks / 4;
constexpr uint32_t kPasses = 2;
constexpr uint32_t kRun = 16;

// Version `version` of a block: a fixed pattern stamped with block and version.
void Stamp(uint8_t* block, uint64_t blocknum, uint32_t version) {
  static const std::vector<uint8_t> pattern = BlockBytes(0, 0);
  std::memcpy(block, pattern.data(), kBlockSize);
  be::PutU64(block, blocknum);
  be::PutU32(block + 8, version);
}

// The version of block index i acknowledged once `done` blocks of the
// passes were written (0: never written).
uint32_t Acked(uint64_t done, uint64_t i) {
  if (done <= i) return 0;
  return static_cast<uint32_t>((done - i - 1) / kRange + 1);
}

class BlockCacheConcurrencyTest : public DriverFixture {};

// The device's one I/O caller writes runs and reads back between them while
// the pipeline's threads move earlier blocks along, and another thread
// checks the ledger's invariants meanwhile.
TEST_F(BlockCacheConcurrencyTest, ReadsFindEveryAcknowledgedWriteWhileThePipelineRuns) {
  OpSpec spec = OffloadSpec();
  parseConfig(spec);
  ASSERT_TRUE(validate(spec).ok());
  testing::OpenedBlockCache opened(spec, dir_.File("dev.log"));
  ASSERT_NE(opened.cache(), nullptr);
  BlockCache& bc = *opened.cache();

  std::atomic<bool> writing{true};
  std::thread checker([&] {
    while (writing.load()) {
      Error check = bc.ledger().CheckInvariants();
      ASSERT_TRUE(check.ok()) << check.message();
    }
  });
  std::mt19937_64 rng(7);
  uint64_t done = 0;
  for (uint32_t version = 1; version <= kPasses && !HasFatalFailure(); ++version) {
    for (uint64_t i = 0; i < kRange; i += kRun) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kRun, kRange - i));
      SharedBytes buf = SharedBytes::Allocate(size_t{n} * kBlockSize);
      std::vector<BytesView> views;
      for (uint32_t k = 0; k < n; ++k) {
        Stamp(buf.data() + size_t{k} * kBlockSize, 1 + i + k, version);
        views.push_back(buf.View(size_t{k} * kBlockSize, kBlockSize));
      }
      Error err = bc.WriteRun(1 + i, views);
      ASSERT_TRUE(err.ok()) << err.message();
      done += n;

      // A run anywhere: some blocks queued, some staged or indexed, some
      // not yet written in this pass.
      const uint32_t count = 1 + static_cast<uint32_t>(rng() % 8);
      const uint64_t at = rng() % (kRange - count);
      Result<MallocBuffer> got = bc.ReadOffloadBlocks(1 + at, count);
      ASSERT_TRUE(got.ok()) << got.err.message();
      for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* block = got.value.data() + size_t{k} * kBlockSize;
        const uint32_t acked = Acked(done, at + k);
        if (acked == 0) {
          ASSERT_EQ(be::GetU64(block), 0u) << "block " << 1 + at + k << " was never written";
          continue;
        }
        ASSERT_EQ(be::GetU64(block), 1 + at + k);
        ASSERT_EQ(be::GetU32(block + 8), acked) << "block " << 1 + at + k;
      }
    }
  }
  writing.store(false);
  checker.join();

  ASSERT_TRUE(bc.Close(false).ok());
  Error check = bc.ledger().CheckInvariants();
  EXPECT_TRUE(check.ok()) << check.message();
  // Every block is in an indexed local object file now.
  EXPECT_EQ(bc.ledger().queued_blocks(), 0u);
  EXPECT_EQ(bc.ledger().staged_blocks(), 0u);
  EXPECT_EQ(bc.GetState().num_created_objects,
            (kRange * kPasses + kObjectBlocks - 1) / kObjectBlocks);
}

}  // namespace
}  // namespace ruxo::brevon
