#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fileio.h"
#include "ruxo/driver/brevon/object_cache.h"
#include "support/tempdir.h"

namespace ruxo::brevon {
namespace {

// The file gets its full size before NewObjectCache, which refuses one shorter than its mapping: 8
// chunks of 2 blocks of 512 bytes need 8192.
std::unique_ptr<ObjectCache> MakeCache(const testing::TempDir& dir, int64_t chunks,
                                       int64_t chunkBlocks, int64_t blockSize) {
  std::string path = dir.File("objcache");
  Result<UniqueFd> f = OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  EXPECT_TRUE(f.ok());
  EXPECT_EQ(::ftruncate(f.value.get(), chunks * chunkBlocks * blockSize), 0);
  Result<std::unique_ptr<ObjectCache>> c = NewObjectCache(path, chunks, chunkBlocks, blockSize);
  EXPECT_TRUE(c.ok()) << c.err.message();
  return std::move(c.value);
}

// A copy under GetLockedChunkEntry holds off every other use of the cache, so
// its entry cannot be republished with other bytes half-way through.
TEST(ObjectCacheConcurrencyTest, LockedLookupHoldsOffPublication) {
  testing::TempDir dir;
  auto c = MakeCache(dir, 1, 1, 4096);
  Result<ObjectCacheEntry*> e = c->GetEntryForDownload();
  ASSERT_TRUE(e.ok());
  std::memset(e.value->Buf().data(), 'a', 4096);
  c->Add("a/0", e.value);

  LockedChunkEntry hit = c->GetLockedChunkEntry("a/0");
  ASSERT_TRUE(hit);
  std::atomic<bool> taken{false};
  std::thread evictor([&] {
    Result<ObjectCacheEntry*> r = c->GetEntryForDownload();
    taken = true;
    ASSERT_TRUE(r.ok());
    std::memset(r.value->Buf().data(), 'b', 4096);
    c->Add("b/0", r.value);
  });
  // The only entry is the one being copied, so the evictor has to wait. If its thread starts late
  // the check still passes, so slow scheduling cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken) << "the entry was handed out while being copied";
  std::vector<uint8_t> copy(hit->Buf().begin(), hit->Buf().end());
  // Must come before the join: the evictor waits for this release, so joining first would hang.
  hit.Unlock();
  evictor.join();
  EXPECT_EQ(copy, std::vector<uint8_t>(4096, 'a'));
  EXPECT_EQ(c->GetChunkEntry("a/0"), nullptr);
  EXPECT_NE(c->GetChunkEntry("b/0"), nullptr);
}

// Downloaders and readers hammer a small cache; every chunk read back under
// the lock holds the bytes it was published with.
TEST(ObjectCacheConcurrencyTest, ConcurrentPublishAndCopyStayConsistent) {
  testing::TempDir dir;
  constexpr int64_t kChunk = 1024;
  auto c = MakeCache(dir, 8, 2, 512);
  constexpr int kChunkIds = 32;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const int id = (i * 7 + t) % kChunkIds;
        Result<ObjectCacheEntry*> e = c->GetEntryForDownload();
        if (!e.ok()) {
          ++bad;
          continue;
        }
        if (i % 5 == 0) {
          c->AddFree(e.value);
          continue;
        }
        std::memset(e.value->Buf().data(), id, kChunk);
        c->Add(std::to_string(id) + "/0", e.value);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      for (int id = 0; id < kChunkIds; ++id) {
        LockedChunkEntry hit = c->GetLockedChunkEntry(std::to_string(id) + "/0");
        if (!hit) continue;
        for (uint8_t b : hit->Buf()) {
          if (b != id) {
            ++bad;
            break;
          }
        }
      }
    }
  });
  for (int t = 0; t < 4; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(bad, 0);
  const auto& s = c->Stats();
  // Each thread holds at most one of the eight entries, so every take succeeds.
  EXPECT_EQ(s.num_first_use + s.num_reuse, 4 * 2000);
  EXPECT_EQ(s.num_add_free, 4 * 400);
}

}  // namespace
}  // namespace ruxo::brevon
