#include "ruxo/blockrecord/record_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/bigendian.h"
#include "common/fileio.h"
#include "support/tempdir.h"

namespace ruxo::blockrecord {
namespace {

constexpr uint32_t kBs = 4096;

// The default cache of 64 records is larger than most tests need, so nothing is written before
// Close unless a test passes smaller sizes. A failed open is only recorded as a test failure here,
// because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<RecordManager> MustOpen(const std::string& path, uint32_t n = 4096, int cache = 64,
                                        int flush = 16, bool ro = false) {
  auto m = RecordManager::Open(path, ro, kBs, n, cache, flush);
  EXPECT_TRUE(m.ok()) << m.err.message();
  return std::move(m.value);
}

// The handle ends on return, which leaves the record free to be evicted by a later open.
void PutOne(RecordManager& m, uint64_t b, Location loc) {
  auto rec = m.OpenRecordForBlock(b, false);
  ASSERT_TRUE(rec.ok()) << rec.err.message();
  ASSERT_TRUE(rec.value->Put(b, loc).ok());
}

// A failed open comes back as not found with the error set, so a test that must tell absent from
// failed has to look at err too.
Lookup<Location> GetOne(RecordManager& m, uint64_t b) {
  auto rec = m.OpenRecordForBlock(b, true);
  if (!rec.ok()) return {{}, false, rec.err};
  return rec.value->Get(b);
}

// The 0xAA filling keeps bytes that were not read from passing as zeros, and the result is cut to
// the count read, so a range past the end of the file gives a shorter vector.
std::vector<uint8_t> ReadBytes(const std::string& path, off_t off, size_t len) {
  std::vector<uint8_t> out(len, 0xAA);
  auto fd = OpenFile(path, O_RDONLY);
  auto n = PreadFull(fd.value.get(), out.data(), len, off);
  out.resize(n.value);
  return out;
}

off_t FileSize(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_size;
}

// st_blocks counts allocated units of 512 bytes, so holes are left out, whereas st_size includes
// them.
blkcnt_t AllocatedBlocks(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_blocks;
}

TEST(RecordManagerTest, SlotOfThreeBlocksIsOneRunAtItsRecordOffset) {
  testing::TempDir dir;
  std::string path = dir.File("records");
  auto m = MustOpen(path);
  // Blocks 4101..4103 lie in record 1, whose slot starts at 98,308.
  for (uint64_t j = 0; j < 3; ++j) PutOne(*m, 4101 + j, {7, 9, static_cast<uint32_t>(j * kBs)});
  ASSERT_TRUE(m->Close().ok());

  const std::vector<uint8_t> want = {
      0, 0, 0, 1,                    // one run
      0, 0, 0, 0, 0, 0, 0x10, 0x05,  // first block 4101
      0, 0, 0, 3,                    // three blocks
      0, 0, 0, 7,                    // directory pointer
      0, 0, 0, 9,                    // id pointer
      0, 0, 0, 0};                   // offset
  EXPECT_EQ(ReadBytes(path, 98308, 28), want);
  // Only the 28 bytes in use are written, not the full slot of 98,308 bytes, and record 0 stays a
  // hole that reads as zeros.
  EXPECT_EQ(FileSize(path), 98308 + 28);
  EXPECT_EQ(ReadBytes(path, 0, 98308), std::vector<uint8_t>(98308, 0));

  auto again = MustOpen(path);
  for (uint64_t j = 0; j < 3; ++j) {
    auto got = GetOne(*again, 4101 + j);
    ASSERT_TRUE(got.found);
    EXPECT_EQ(got.value, (Location{7, 9, static_cast<uint32_t>(j * kBs)}));
  }
  EXPECT_FALSE(GetOne(*again, 4100).found);
  EXPECT_TRUE(again->Close().ok());
}

TEST(RecordManagerTest, RecordBoundaries) {
  testing::TempDir dir;
  auto m = MustOpen(dir.File("records"));
  // With 4096 blocks per record, 4095 is the last block of record 0 and 4096 the first of record
  // 1. An allocSize of 0 shows that no image was found for the record.
  auto r0 = m->OpenRecordForBlock(4095, true);
  ASSERT_TRUE(r0.ok());
  EXPECT_EQ(r0.value->firstBlock(), 0u);
  EXPECT_EQ(r0.value->lastBlock(), 4095u);
  EXPECT_EQ(r0.value->allocSize(), 0u);
  EXPECT_FALSE(r0.value->FitsBlock(4096));
  r0.value.Close();
  auto r1 = m->OpenRecordForBlock(4096, true);
  EXPECT_EQ(r1.value->firstBlock(), 4096u);
}

// Neighbouring blocks share a run only if their numbers follow each other, both pointers are equal
// and the offset grows by exactly one block size. The sum is taken in 32 bits: 0xFFFFF000 + 0x1000
// gives 0, which still continues the run.
TEST(RecordManagerTest, RunsSplitOnGapsOffsetsAndPointers) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, Location>> puts;
    uint32_t runs;
  };
  const std::vector<Case> cases = {
      {"contiguous", {{5, {1, 1, 0}}, {6, {1, 1, kBs}}, {7, {1, 1, 2 * kBs}}}, 1},
      {"gap in blocks", {{5, {1, 1, 0}}, {7, {1, 1, kBs}}}, 2},
      {"offset jumps", {{5, {1, 1, 0}}, {6, {1, 1, 3 * kBs}}}, 2},
      {"offset repeats", {{5, {1, 1, kBs}}, {6, {1, 1, kBs}}}, 2},
      {"directory changes", {{5, {1, 1, 0}}, {6, {2, 1, kBs}}}, 2},
      {"id changes", {{5, {1, 1, 0}}, {6, {1, 2, kBs}}}, 2},
      {"offset wraps in 32 bits", {{5, {1, 1, 0xFFFFF000u}}, {6, {1, 1, 0}}}, 1},
      {"put order does not matter", {{7, {1, 1, 2 * kBs}}, {5, {1, 1, 0}}, {6, {1, 1, kBs}}}, 1},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    auto m = MustOpen(dir.File("records"));
    for (const auto& [b, loc] : c.puts) PutOne(*m, b, loc);
    auto rec = m->OpenRecordForBlock(5, true);
    std::vector<uint8_t> buf(m->RecordSize());
    // Serialize returns the bytes used, not the slot size: two runs give 4 + 2 * 24 = 52.
    int n = rec.value->Serialize(buf.data());
    EXPECT_EQ(be::GetU32(buf.data()), c.runs) << c.name;
    EXPECT_EQ(n, static_cast<int>(4 + 24 * c.runs)) << c.name;
  }
}

TEST(RecordManagerTest, RecordAccessEdgeCases) {
  testing::TempDir dir;
  auto m = MustOpen(dir.File("records"), 16);
  // With 16 blocks per record, block 20 lies in record 1, which covers 16 to 31.
  auto rec = m->OpenRecordForBlock(20, false);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec.value->Get(15).err.message(), "Block 15 not in range [16, 31]");
  EXPECT_EQ(rec.value->Put(32, {}).message(), "Block 32 not in range [16, 31]");
  EXPECT_EQ(rec.value->Remove(0).err.message(), "Block 0 not in range [16, 31]");

  // Removing an absent block succeeds with the value false and leaves the record unmodified, so it
  // causes no write.
  auto removed = rec.value->Remove(20);
  EXPECT_TRUE(removed.ok());
  EXPECT_FALSE(removed.value);
  EXPECT_FALSE(rec.value->modified());

  ASSERT_TRUE(rec.value->Put(20, {1, 2, 3}).ok());
  ASSERT_TRUE(rec.value->Put(20, {4, 5, 6}).ok());
  EXPECT_EQ(rec.value->Get(20).value, (Location{4, 5, 6}));
  EXPECT_TRUE(rec.value->Remove(20).value);
  EXPECT_FALSE(rec.value->Get(20).found);
  // The record is empty again, as it was when loaded, yet it counts as modified: the flag follows
  // the calls, not a comparison of contents.
  EXPECT_TRUE(rec.value->modified());
}

TEST(RecordManagerTest, EmptiedRecordIsZeroedAndPunched) {
  testing::TempDir dir;
  std::string path = dir.File("records");
  auto m = MustOpen(path);
  {
    // Every other block: 2048 runs, about 48 KiB of slot.
    auto rec = m->OpenRecordForBlock(4096, false);
    for (uint64_t b = 4096; b < 8192; b += 2) ASSERT_TRUE(rec.value->Put(b, {1, 1, 0}).ok());
  }
  ASSERT_TRUE(m->Close().ok());
  blkcnt_t full = AllocatedBlocks(path);
  // The image takes 4 + 24 * 2048 = 49,156 bytes, so at least 96 units of 512 bytes must be
  // allocated.
  EXPECT_GE(full, 49152 / 512);

  m = MustOpen(path);
  {
    auto rec = m->OpenRecordForBlock(4096, false);
    EXPECT_EQ(rec.value->allocSize(), 4u + 24u * 2048u);
    for (uint64_t b = 4096; b < 8192; b += 2) ASSERT_TRUE(rec.value->Remove(b).value);
  }
  ASSERT_TRUE(m->Close().ok());
  auto slot = ReadBytes(path, 98308, 4 + 24 * 2048);
  EXPECT_EQ(slot, std::vector<uint8_t>(slot.size(), 0));
  // Punching frees only whole file system blocks. The slot starts at 98,308, four bytes past a
  // multiple of 4096, so pieces at its edges may stay allocated and the bound leaves room for
  // them.
  EXPECT_LT(AllocatedBlocks(path), full / 4);
}

TEST(RecordManagerTest, ShrunkRecordKeepsItsNewImageAndZeroTail) {
  testing::TempDir dir;
  std::string path = dir.File("records");
  auto m = MustOpen(path, 16);
  // A different id pointer for each block keeps the 16 blocks in 16 separate runs, which fills the
  // whole slot of 388 bytes.
  for (uint64_t b = 0; b < 16; ++b) PutOne(*m, b, {1, static_cast<uint32_t>(b), 0});
  ASSERT_TRUE(m->Close().ok());
  m = MustOpen(path, 16);
  for (uint64_t b = 1; b < 16; ++b) {
    auto rec = m->OpenRecordForBlock(b, false);
    ASSERT_TRUE(rec.value->Remove(b).value);
  }
  ASSERT_TRUE(m->Close().ok());
  auto slot = ReadBytes(path, 0, 4 + 24 * 16);
  EXPECT_EQ(be::GetU32(slot.data()), 1u);
  // One run takes 28 bytes, and the other 360 must be zero. The comparison also needs all 360 to
  // be readable, so the file must keep its length.
  EXPECT_EQ(std::vector<uint8_t>(slot.begin() + 28, slot.end()), std::vector<uint8_t>(24 * 15, 0));
}

TEST(RecordManagerTest, UnmodifiedRecordsAreNeverWritten) {
  testing::TempDir dir;
  std::string path = dir.File("records");
  // Ten records pass through a cache of two, so this covers evictions as well as Close.
  auto m = MustOpen(path, 16, 2, 1);
  for (uint64_t b = 0; b < 160; b += 16) ASSERT_TRUE(GetOne(*m, b).err.ok());
  ASSERT_TRUE(m->Close().ok());
  EXPECT_EQ(FileSize(path), 0);
}

TEST(RecordManagerTest, EvictionWritesBackTheOldestRecords) {
  testing::TempDir dir;
  std::string path = dir.File("records");
  auto m = MustOpen(path, 16, 64, 16);
  for (uint64_t r = 0; r < 16; ++r) PutOne(*m, r * 16, {1, 1, 0});
  // Eviction picks by age. A pause of more than a second makes the first 16 records older even by
  // a clock that counts whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (uint64_t r = 16; r < 64; ++r) PutOne(*m, r * 16, {1, 1, 0});
  EXPECT_EQ(m->Len(), 64u);
  EXPECT_EQ(FileSize(path), 0);

  PutOne(*m, 64 * 16, {1, 1, 0});
  // The 65th record finds the cache full, so 16 records leave and one joins: 64 - 16 + 1 = 49.
  EXPECT_EQ(m->Len(), 49u);
  // Records 0..15 are on disk, record 16 onwards only in the cache.
  EXPECT_EQ(FileSize(path), 15 * 388 + 28);
  // A second manager on the same path has its own cache, so it finds only what the first has
  // written back.
  auto fresh = MustOpen(path, 16, 64, 16, true);
  for (uint64_t r = 0; r < 16; ++r) EXPECT_TRUE(GetOne(*fresh, r * 16).found) << r;
  EXPECT_FALSE(GetOne(*fresh, 16 * 16).found);
  ASSERT_TRUE(m->Close().ok());
}

TEST(RecordManagerTest, CacheSizesAtTheirLimits) {
  testing::TempDir dir;
  // A flush count above the cache size delays eviction until that many records are listed: the
  // cache grows to five, and the sixth open removes all five.
  auto flushTooMany = MustOpen(dir.File("a"), 16, 2, 5);
  for (uint64_t r = 0; r < 5; ++r) ASSERT_TRUE(GetOne(*flushTooMany, r * 16).err.ok());
  EXPECT_EQ(flushTooMany->Len(), 5u);
  ASSERT_TRUE(GetOne(*flushTooMany, 5 * 16).err.ok());  // five listed: now they go
  EXPECT_EQ(flushTooMany->Len(), 1u);

  // A flush count of zero evicts nothing, so the cache grows past its size of two.
  auto flushNone = MustOpen(dir.File("b"), 16, 2, 0);
  for (uint64_t r = 0; r < 6; ++r) ASSERT_TRUE(GetOne(*flushNone, r * 16).err.ok());
  EXPECT_EQ(flushNone->Len(), 6u);

  // With a cache size of zero each open evicts the record before it, yet the record just opened is
  // still held.
  auto cacheNone = MustOpen(dir.File("c"), 16, 0, 1);
  for (uint64_t r = 0; r < 6; ++r) ASSERT_TRUE(GetOne(*cacheNone, r * 16).err.ok());
  EXPECT_EQ(cacheNone->Len(), 1u);
}

// Each slot is built by hand with the run count at byte 0, the first block at byte 4 and the
// length at byte 12. For (10, 7) the last block would be 16, one past the record. For (1,
// 4294967295) the end is 2^32, which would wrap to 0 in 32 bits and seem to fit.
TEST(RecordManagerTest, CorruptSlotsAreRejected) {
  struct Case {
    const char* name;
    uint32_t runs;
    uint64_t first;
    uint32_t length;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"run count above N", 17, 0, 1, "corrupt record 0: run count 17 exceeds 16 blocks per record"},
      {"run before the record", 1, 16, 1, "corrupt record 0: run 0 (16, 1) outside [0, 15]"},
      {"run past the record", 1, 10, 7, "corrupt record 0: run 0 (10, 7) outside [0, 15]"},
      {"length overflows", 1, 1, 0xFFFFFFFFu, "corrupt record 0: run 0 (1, 4294967295) outside [0, 15]"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    std::string path = dir.File("records");
    std::vector<uint8_t> slot(4 + 24 * 16, 0);
    be::PutU32(slot.data(), c.runs);
    be::PutU64(slot.data() + 4, c.first);
    be::PutU32(slot.data() + 12, c.length);
    auto fd = OpenFile(path, O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(PwriteFull(fd.value.get(), slot.data(), slot.size(), 0).ok());
    auto m = MustOpen(path, 16);
    auto rec = m->OpenRecordForBlock(3, true);
    EXPECT_EQ(rec.err.message(), c.error) << c.name;
    // A record that fails to load must not stay in the cache, where a later open could find it.
    EXPECT_EQ(m->Len(), 0u);
  }
}

// A record file cut short. A slot whose runs reach past the end was cut, in
// any file; a slot wholly past the end was cut in a file that covers its
// device (RefuseSlotsPastEnd), while to a writer it is a new record.
TEST(RecordManagerTest, CutRecordFilesAreReadErrors) {
  testing::TempDir dir;
  const std::string whole = dir.File("whole");
  {
    auto m = MustOpen(whole, 16);  // slots of 388 bytes
    ASSERT_TRUE(m->CoverRecords(4).ok());
    ASSERT_TRUE(m->CoverRecords(2).ok());
    EXPECT_EQ(FileSize(whole), 4 * 388) << "covering never shrinks the file";
    EXPECT_EQ(m->CoveredRecords(), 4u);
    PutOne(*m, 3, {1, 1, 0});
    PutOne(*m, 5, {1, 1, 2 * kBs});  // a second run: record 0 uses 52 bytes
    ASSERT_TRUE(m->Close().ok());
  }
  struct Cut {
    const char* name;
    off_t size;
    bool refusePastEnd;
    uint64_t block;
    std::string error;  // empty: the read succeeds
  };
  const std::string path = dir.File("records");
  const std::vector<Cut> cuts = {
      {"inside the run count", 2, false, 3,
       "record 0 of " + path + " is cut: the file ends 2 bytes into its slot, inside its run count"},
      {"inside the runs", 30, false, 3,
       "record 0 of " + path + " is cut: the file ends 30 bytes into its slot, inside its runs"},
      {"after the runs", 52, true, 5, ""},
      {"slot past the end, read as empty", 388, false, 20, ""},
      {"slot past the end", 388, true, 20,
       "record 1 of " + path + " lies past the end of the file (388 bytes): the record file was cut"},
      {"empty file", 0, true, 3,
       "record 0 of " + path + " lies past the end of the file (0 bytes): the record file was cut"},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(whole, path, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    auto m = MustOpen(path, 16);
    if (c.refusePastEnd) m->RefuseSlotsPastEnd();
    Lookup<Location> got = GetOne(*m, c.block);
    EXPECT_EQ(got.err.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got.found, c.block == 5);
    }
    if (c.refusePastEnd && !c.error.empty()) {
      ASSERT_NO_FATAL_FAILURE(PutOne(*m, c.block, {1, 1, 0}));
      EXPECT_TRUE(GetOne(*m, c.block).found) << "a writer starts the record afresh";
    }
  }
}

TEST(RecordManagerTest, ReadOnlyManagerRefusesWriteOpens) {
  testing::TempDir dir;
  std::string path = dir.File("records");
  EXPECT_FALSE(RecordManager::Open(path, true, kBs, 16, 4, 1).ok());  // must exist
  ASSERT_TRUE(MustOpen(path, 16)->Close().ok());
  auto m = MustOpen(path, 16, 4, 1, true);
  auto rec = m->OpenRecordForBlock(3, false);
  EXPECT_EQ(rec.err.message(), "The record manager is readonly, cannot perform write operation");
  EXPECT_TRUE(GetOne(*m, 3).err.ok());
}

TEST(RecordManagerTest, ClosedManagerRefusesEveryUse) {
  testing::TempDir dir;
  auto m = MustOpen(dir.File("records"), 16);
  PutOne(*m, 3, {1, 1, 0});
  ASSERT_TRUE(m->Close().ok());
  EXPECT_FALSE(m->OpenRecordForBlock(3, true).ok());
  EXPECT_FALSE(m->FlushRecords().ok());
  EXPECT_FALSE(m->Close().ok());
}

// /dev/full reads as zeros and fails every write with ENOSPC.
TEST(RecordManagerTest, FailedWriteBackKeepsUnwrittenRecordsCached) {
  auto m = MustOpen("/dev/full", 16, 2, 1);
  PutOne(*m, 0, {1, 1, 0});
  PutOne(*m, 16, {1, 1, 0});
  // The cache of two is full, so this open must first write back an old record. That write fails,
  // and the open returns its error rather than dropping the change.
  auto third = m->OpenRecordForBlock(32, false);
  EXPECT_FALSE(third.ok());
  EXPECT_EQ(m->Len(), 2u);
  EXPECT_TRUE(GetOne(*m, 0).found);  // still cached, still holds its change

  // Unlike a successful Close, a failed one leaves the manager open, so its records can still be
  // read and the close tried again.
  Error err = m->Close();
  EXPECT_NE(err.message().find("No space left on device"), std::string::npos) << err.message();
  EXPECT_EQ(m->Len(), 2u);
  EXPECT_TRUE(GetOne(*m, 16).found);  // the manager stays usable after a failed close
}

// A file size limit below the slot makes its rewrite fail with EFBIG: the
// old image must survive, since nothing is punched before the new image is
// written.
TEST(RecordManagerTest, FailedRewriteLeavesTheOldImage) {
  testing::TempDir dir;
  std::string path = dir.File("records");
  auto m = MustOpen(path, 16);
  for (uint64_t b : {16, 18, 20}) PutOne(*m, b, {1, 1, 0});  // three runs in record 1
  ASSERT_TRUE(m->Close().ok());
  const auto before = ReadBytes(path, 388, 4 + 3 * 24);

  m = MustOpen(path, 16);
  {
    auto rec = m->OpenRecordForBlock(20, false);
    ASSERT_TRUE(rec.value->Remove(20).value);  // shrinks to two runs
  }
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // The default action of SIGXFSZ ends the process; when the signal is ignored, the write returns
  // EFBIG instead. Hence it is ignored before the limit is lowered and restored after the limit is
  // raised.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = saved;
  // Only the soft limit changes, so it can be raised again without privileges. Record 1 starts at
  // 388, beyond 100, so its rewrite cannot succeed.
  low.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  Error err = m->Close();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  // The checks wait until the limit is restored, as it holds for the whole process and would also
  // hit test output sent to a file.
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(ReadBytes(path, 388, 4 + 3 * 24), before);
  ASSERT_TRUE(m->Close().ok());  // retried once the limit is gone
  EXPECT_EQ(be::GetU32(ReadBytes(path, 388, 4).data()), 2u);
}

TEST(RecordManagerTest, CloneConfigKeepsTheGeometry) {
  testing::TempDir dir;
  auto m = MustOpen(dir.File("a"), 16, 8, 2, false);
  // The clone gets its own path but takes block size, blocks per record and write mode from the
  // source.
  auto clone = m->CloneConfig(dir.File("b"));
  ASSERT_TRUE(clone.ok());
  EXPECT_EQ(clone.value->NumBlocksInRecord(), 16u);
  EXPECT_EQ(clone.value->BlockSize(), kBs);
  EXPECT_FALSE(clone.value->ReadOnly());
}

TEST(RecordManagerTest, InvalidGeometryIsRefused) {
  testing::TempDir dir;
  EXPECT_FALSE(RecordManager::Open(dir.File("a"), false, kBs, 0, 4, 1).ok());
  // This many blocks would need a slot of 4 + 24 * 4294967295 = 103,079,215,084 bytes, far beyond
  // 32 bits.
  EXPECT_FALSE(RecordManager::Open(dir.File("a"), false, kBs, 0xFFFFFFFFu, 4, 1).ok());
}

}  // namespace
}  // namespace ruxo::blockrecord
