#include "ruxo/driver/brevon/object_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fileio.h"
#include "support/tempdir.h"

namespace ruxo::brevon {
namespace {

constexpr int64_t kBlockSize = 512;
constexpr int64_t kChunkBlocks = 2;
constexpr int64_t kChunkSize = kBlockSize * kChunkBlocks;

class ObjectCacheTest : public ::testing::Test {
 protected:
  // A sparse cache file of `bytes` bytes.
  std::string MakeFile(int64_t bytes) {
    std::string path = dir_.File("objcache");
    Result<UniqueFd> f = OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(f.ok()) << f.err.message();
    EXPECT_EQ(::ftruncate(f.value.get(), bytes), 0);
    return path;
  }

  std::unique_ptr<ObjectCache> Make(int64_t chunks) {
    Result<std::unique_ptr<ObjectCache>> c =
        NewObjectCache(MakeFile(chunks * kChunkSize), chunks, kChunkBlocks, kBlockSize);
    EXPECT_TRUE(c.ok()) << c.err.message();
    return std::move(c.value);
  }

  // Takes an entry, fills it with `fill` and publishes it as `id`.
  static ObjectCacheEntry* Publish(ObjectCache& c, const std::string& id, uint8_t fill = 0) {
    Result<ObjectCacheEntry*> e = c.GetEntryForDownload();
    EXPECT_TRUE(e.ok()) << e.err.message();
    std::memset(e.value->Buf().data(), fill, e.value->Buf().size());
    c.Add(id, e.value);
    return e.value;
  }

  testing::TempDir dir_;
};

TEST_F(ObjectCacheTest, GeometryOfTheDefaultRestoreCache) {
  // 100000 blocks of 4096 bytes in chunks of 32 blocks.
  const int64_t chunks = 100000 / 32;
  Result<std::unique_ptr<ObjectCache>> c =
      NewObjectCache(MakeFile(100000LL * 4096), chunks, 32, 4096);
  ASSERT_TRUE(c.ok()) << c.err.message();
  EXPECT_EQ(c.value->NumEntries(), 3125);
  EXPECT_EQ(c.value->Stats().ToJson().dump(),
            R"({"cache_size":409600000,"chunk_size":131072,"num_hits":0,"num_reuse":0,)"
            R"("num_first_use":0,"num_add_free":0})");
}

TEST_F(ObjectCacheTest, ConstructionFailures) {
  const std::string missing = dir_.File("missing");
  Result<std::unique_ptr<ObjectCache>> r = NewObjectCache(missing, 4, kChunkBlocks, kBlockSize);
  EXPECT_EQ(r.err.message(), "Error in opening cache file: " + missing +
                                 ", reason: (open " + missing + ": No such file or directory)");
  EXPECT_EQ(::access(missing.c_str(), F_OK), -1) << "the cache file must never be created";

  // Fewer cache blocks than one chunk give no entries and an empty mapping.
  r = NewObjectCache(MakeFile(kBlockSize), 0, kChunkBlocks, kBlockSize);
  EXPECT_EQ(r.err.message(), "Error in mmap, reason: (Invalid argument)");

  // A file shorter than the mapping is refused before anything touches the
  // missing pages.
  const std::string shortFile = MakeFile(3 * kChunkSize);
  r = NewObjectCache(shortFile, 4, kChunkBlocks, kBlockSize);
  EXPECT_EQ(r.err.message(), "Error in mmap, reason: (cache file " + shortFile +
                                 " holds 3072 bytes, fewer than the 4096 mapped)");
}

TEST_F(ObjectCacheTest, ASparseCacheFileGetsItsBlocksBeforeItIsMapped) {
  // A store into a hole faults once the file system is full; the whole
  // mapped range must be backed before the first download writes into it.
  constexpr int64_t kChunks = 64;
  const std::string path = MakeFile(kChunks * kChunkSize);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_LT(st.st_blocks * 512, kChunks * kChunkSize) << "the test needs a sparse file";
  Result<std::unique_ptr<ObjectCache>> c = NewObjectCache(path, kChunks, kChunkBlocks, kBlockSize);
  ASSERT_TRUE(c.ok()) << c.err.message();
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GE(st.st_blocks * 512, kChunks * kChunkSize);
  EXPECT_EQ(st.st_size, kChunks * kChunkSize) << "the file's size never changes";
}

TEST_F(ObjectCacheTest, FirstUseThenLeastRecentlyUsedEviction) {
  auto c = Make(3);
  ObjectCacheEntry* a = Publish(*c, "a/0");
  Publish(*c, "b/0");
  Publish(*c, "c/0");
  EXPECT_EQ(c->Stats().num_first_use, 3);
  EXPECT_EQ(c->Stats().num_reuse, 0);

  // A hit refreshes "a", so "b" is now the oldest.
  EXPECT_EQ(c->GetChunkEntry("a/0"), a);
  EXPECT_EQ(c->Stats().num_hits, 1);
  Result<ObjectCacheEntry*> e = c->GetEntryForDownload();
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e.value->ChunkId().empty());
  EXPECT_EQ(c->GetChunkEntry("b/0"), nullptr);
  EXPECT_NE(c->GetChunkEntry("a/0"), nullptr);
  EXPECT_NE(c->GetChunkEntry("c/0"), nullptr);
  EXPECT_EQ(c->Stats().num_reuse, 1);
  EXPECT_EQ(c->Stats().num_first_use, 3);
  EXPECT_EQ(c->Stats().num_hits, 3);
  c->AddFree(e.value);
}

TEST_F(ObjectCacheTest, EveryEntryHandedOutRefusesWithoutChange) {
  auto c = Make(2);
  ASSERT_TRUE(c->GetEntryForDownload().ok());
  ASSERT_TRUE(c->GetEntryForDownload().ok());
  const std::string before = c->Stats().ToJson().dump();
  Result<ObjectCacheEntry*> e = c->GetEntryForDownload();
  EXPECT_EQ(e.err.message(), "No free cache entries are available.");
  EXPECT_EQ(c->Pop().err.message(), "No free cache entries are available.");
  EXPECT_EQ(c->Stats().ToJson().dump(), before);
}

TEST_F(ObjectCacheTest, EntryGivenBackEmptyIsTakenFirst) {
  auto c = Make(3);
  Publish(*c, "a/0");
  Publish(*c, "b/0");
  Result<ObjectCacheEntry*> failed = c->GetEntryForDownload();
  ASSERT_TRUE(failed.ok());
  c->AddFree(failed.value);
  EXPECT_EQ(c->Stats().num_add_free, 1);

  Result<ObjectCacheEntry*> next = c->GetEntryForDownload();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value, failed.value);
  EXPECT_EQ(c->Stats().num_first_use, 4);
  EXPECT_EQ(c->Stats().num_reuse, 0);
  EXPECT_NE(c->GetChunkEntry("a/0"), nullptr);
  EXPECT_NE(c->GetChunkEntry("b/0"), nullptr);
  c->AddFree(next.value);
}

TEST_F(ObjectCacheTest, EvictingAnOlderDuplicateKeepsTheLiveChunk) {
  auto c = Make(2);
  ObjectCacheEntry* older = Publish(*c, "x/7", 1);
  ObjectCacheEntry* newer = Publish(*c, "x/7", 2);
  {
    LockedChunkEntry hit = c->GetLockedChunkEntry("x/7");
    ASSERT_TRUE(hit);
    EXPECT_EQ(&*hit, newer);
  }
  // The older copy is the least recently used; evicting it must not forget
  // the chunk held by the newer one.
  Result<ObjectCacheEntry*> e = c->GetEntryForDownload();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value, older);
  LockedChunkEntry hit = c->GetLockedChunkEntry("x/7");
  ASSERT_TRUE(hit);
  EXPECT_EQ(&*hit, newer);
  EXPECT_EQ(hit->Buf()[0], 2);
  hit.Unlock();
  c->AddFree(e.value);
}

// An entry being copied out is passed over for the next download, even as
// the least recently used; it goes back with its chunk once the copy ends.
TEST_F(ObjectCacheTest, EntryBeingCopiedIsNotHandedOut) {
  auto c = Make(2);
  ObjectCacheEntry* oldest = Publish(*c, "a/0", 1);
  ObjectCacheEntry* newer = Publish(*c, "b/0", 2);
  LockedChunkEntry copying = c->GetLockedChunkEntry("a/0");
  ASSERT_TRUE(copying);
  // The lookup refreshed a/0; refresh b/0 so that a/0 is the oldest again.
  ASSERT_NE(c->GetChunkEntry("b/0"), nullptr);

  Result<ObjectCacheEntry*> e = c->GetEntryForDownload();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value, newer);
  EXPECT_EQ(copying->Buf()[0], 1);
  copying.Unlock();
  c->AddFree(e.value);
  LockedChunkEntry again = c->GetLockedChunkEntry("a/0");
  ASSERT_TRUE(again);
  EXPECT_EQ(&*again, oldest);
}

TEST_F(ObjectCacheTest, ChunkBytesReachTheMappedFile) {
  auto c = Make(2);
  ObjectCacheEntry* first = Publish(*c, "a/0", 0x11);
  ObjectCacheEntry* second = Publish(*c, "b/0", 0x22);
  ASSERT_TRUE(c->Close().ok());
  EXPECT_TRUE(c->Close().ok()) << "a second close does nothing";

  Result<UniqueFd> f = OpenFile(dir_.File("objcache"), O_RDONLY);
  ASSERT_TRUE(f.ok());
  std::vector<uint8_t> bytes(2 * kChunkSize);
  Result<size_t> n = PreadFull(f.value.get(), bytes.data(), bytes.size(), 0);
  ASSERT_EQ(n.value, bytes.size());
  // Each entry owns its own slice, in index order.
  const size_t firstAt = first < second ? 0 : kChunkSize;
  const size_t secondAt = kChunkSize - firstAt;
  EXPECT_EQ(bytes[firstAt], 0x11);
  EXPECT_EQ(bytes[firstAt + kChunkSize - 1], 0x11);
  EXPECT_EQ(bytes[secondAt], 0x22);
  EXPECT_EQ(bytes[secondAt + kChunkSize - 1], 0x22);
}

TEST_F(ObjectCacheTest, PopAndPrintEntriesEmptiesTheHeapInOrder) {
  auto c = Make(2);
  Publish(*c, "a/0");
  Publish(*c, "b/0");
  ::testing::internal::CaptureStdout();
  c->PopAndPrintEntries("dump");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dump: i: 0, chunk: accessCount: 1, index: -1, chunkId: a/0, buf: 0x"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("dump: i: 1, chunk: accessCount: 2, index: -1, chunkId: b/0, buf: 0x"),
            std::string::npos)
      << out;
  EXPECT_EQ(c->Pop().err.message(), "No free cache entries are available.");
}

}  // namespace
}  // namespace ruxo::brevon
