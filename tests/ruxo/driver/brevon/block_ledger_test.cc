// The block ledger walked through a block's states: which lookup answers in
// each, and the invariant check catching a copy or location that breaks
// them.
#include "ruxo/driver/brevon/block_ledger.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ruxo::brevon {
namespace {

// With 512-byte blocks and 8 blocks to an object, an object spans 4096 bytes, so the last offset
// at which a whole block fits is 3584.
constexpr uint32_t kBlock = 512;
constexpr uint32_t kObjectBlocks = 8;
constexpr uint64_t kBlocknum = 42;

SharedBytes Filled(uint8_t byte, size_t size = kBlock) {
  SharedBytes b = SharedBytes::Allocate(size);
  std::memset(b.data(), byte, size);
  return b;
}

// What the reads find: the first byte of the queued copy read (0 when
// none) and the offset of the staged location (-1 when none).
struct Seen {
  // Zero stands for no queued copy, so the tests that look at the contents fill their blocks with
  // nonzero bytes.
  int queued = 0;
  int64_t staged = -1;
  bool operator==(const Seen&) const = default;
};

Seen Look(const BlockLedger& ledger) {
  Seen seen;
  std::vector<uint8_t> out(kBlock);
  if (ledger.ReadQueued(kBlocknum, out)) seen.queued = out[0];
  // The callback reports success without reading anything, because the tests compare only whether
  // a location was found and its offset.
  BlockLedger::StagedRead staged =
      ledger.ReadStaged(kBlocknum, [](const blockmap::BlockLocation&) { return Error(); });
  if (staged.found) seen.staged = staged.location.offset;
  return seen;
}

TEST(BlockLedgerTest, ABlockStaysFindableThroughEveryState) {
  BlockLedger ledger(kBlock, kObjectBlocks);
  const Uuid first_object = Uuid::NewRandom();
  const Uuid second_object = Uuid::NewRandom();
  const uint64_t block[] = {kBlocknum};
  SharedBytes one = Filled(1);
  SharedBytes two = Filled(2);
  struct Step {
    const char* state;
    std::function<void()> change;
    Seen seen;
  };
  // Each step acts on the ledger the steps before it left, so their order matters. The expected
  // pair is the queued byte and the staged offset: {2, 1536} means both lookups answer, the queued
  // one with the second write.
  const std::vector<Step> steps = {
      {"queued", [&] { ledger.Queue(std::vector<BlockData>{{kBlocknum, one.View()}}); }, {1, -1}},
      {"queued twice: the newest copy answers",
       [&] { ledger.Queue(std::vector<BlockData>{{kBlocknum, two.View()}}); }, {2, -1}},
      {"queued + staged: the later write still answers",
       [&] {
         const uint32_t offset[] = {3 * kBlock};
         // Handing over adds a staged location and uses up one queued copy, the oldest: byte 1
         // goes here, and byte 2 stays readable until the second hand-over.
         ledger.HandOver("dir", first_object, block, offset);
       },
       {2, 3 * kBlock}},
      {"staged in two objects: the newest location answers",
       [&] {
         const uint32_t offset[] = {5 * kBlock};
         // The block now has two staged locations, so it takes two DropStaged calls to forget it;
         // after the first, this newest offset, 2560, still answers.
         ledger.HandOver("dir", second_object, block, offset);
       },
       {0, 5 * kBlock}},
      {"the first object uploaded", [&] { ledger.DropStaged(block); }, {0, 5 * kBlock}},
      {"indexed: the ledger answers no more", [&] { ledger.DropStaged(block); }, {0, -1}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.state);
    step.change();
    EXPECT_EQ(Look(ledger), step.seen);
    Error check = ledger.CheckInvariants();
    EXPECT_TRUE(check.ok()) << check.message();
  }
  EXPECT_EQ(ledger.queued_blocks(), 0u);
  EXPECT_EQ(ledger.staged_blocks(), 0u);
}

TEST(BlockLedgerTest, AFailedFlushDropsTheOldestCopy) {
  BlockLedger ledger(kBlock, kObjectBlocks);
  SharedBytes one = Filled(1);
  SharedBytes two = Filled(2);
  // Both copies arrive in one call, and their order in the list sets their age: the first drop
  // removes byte 1, the second byte 2.
  ledger.Queue(std::vector<BlockData>{{kBlocknum, one.View()}, {kBlocknum, two.View()}});
  ledger.DropQueued(kBlocknum);
  EXPECT_EQ(Look(ledger), (Seen{2, -1}));
  ledger.DropQueued(kBlocknum);
  EXPECT_EQ(Look(ledger), (Seen{0, -1}));
  EXPECT_TRUE(ledger.CheckInvariants().ok());
}

TEST(BlockLedgerTest, TheCheckNamesABrokenInvariant) {
  {
    BlockLedger ledger(kBlock, kObjectBlocks);
    SharedBytes part = Filled(1, kBlock / 2);
    // Queue still stores the half-block view; it is the check that reports its 256 bytes.
    ledger.Queue(std::vector<BlockData>{{kBlocknum, part.View()}});
    EXPECT_EQ(ledger.CheckInvariants().message(), "queued copy of block 42 holds 256 bytes, not 512");
  }
  {
    BlockLedger ledger(kBlock, kObjectBlocks);
    const uint64_t block[] = {kBlocknum};
    // 8 * 512 = 4096 is the first byte past an object, the smallest block-aligned offset the check
    // has to refuse.
    const uint32_t past_the_end[] = {kObjectBlocks * kBlock};
    ledger.HandOver("dir", Uuid::NewRandom(), block, past_the_end);
    EXPECT_EQ(ledger.CheckInvariants().message(),
              "staged location of block 42 at offset 4096 lies outside an object");
  }
}

}  // namespace
}  // namespace ruxo::brevon
