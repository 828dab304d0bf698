// Several threads put, get and remove through one manager with a small cache,
// so that loads, hits and evictions interleave.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ruxo/blockrecord/record_manager.h"
#include "support/tempdir.h"

namespace ruxo::blockrecord {
namespace {

// Six threads write blocks 1 to 12000, which with 64 blocks per record fall into records 0 to 187,
// far more than the cache size of 8. Neighbouring blocks belong to different threads: thread 0
// takes 1, 7, 13 and thread 1 takes 2, 8, 14, so the threads meet in the same records.
TEST(RecordManagerConcurrencyTest, ThreadsShareRecordsThroughEvictions) {
  testing::TempDir dir;
  std::string path = dir.File("records");
  constexpr uint32_t kN = 64;
  constexpr int kThreads = 6;
  constexpr uint64_t kBlocksPerThread = 2000;
  auto m = RecordManager::Open(path, false, 4096, kN, 8, 3);
  ASSERT_TRUE(m.ok());
  RecordManager& mgr = *m.value;

  std::vector<std::thread> threads;
  // Each thread counts only in its own element and the vector is never resized, so the counts need
  // no lock; they are read after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t owns the blocks b with b % kThreads == t; records are shared.
      for (uint64_t i = 0; i < kBlocksPerThread; ++i) {
        uint64_t b = i * kThreads + t + 1;
        {
          // The inner scope ends this handle before the same thread opens the record again.
          auto rec = mgr.OpenRecordForBlock(b, false);
          if (!rec.ok() || !rec.value->Put(b, {1, static_cast<uint32_t>(t), static_cast<uint32_t>(i)}).ok()) {
            ++failures[t];
          }
        }
        if (i % 3 == 0) {
          auto rec = mgr.OpenRecordForBlock(b, false);
          if (!rec.ok() || !rec.value->Remove(b).value) ++failures[t];
        }
        auto rec = mgr.OpenRecordForBlock(b, true);
        if (!rec.ok() || rec.value->Get(b).found != (i % 3 != 0)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  ASSERT_TRUE(mgr.Close().ok());

  // Reopening after Close makes the lookups depend on what reached the file, not on the first
  // manager's cache.
  auto again = RecordManager::Open(path, true, 4096, kN, 8, 3);
  ASSERT_TRUE(again.ok());
  for (int t = 0; t < kThreads; ++t) {
    for (uint64_t i = 0; i < kBlocksPerThread; ++i) {
      uint64_t b = i * kThreads + t + 1;
      auto rec = again.value->OpenRecordForBlock(b, true);
      ASSERT_TRUE(rec.ok());
      auto got = rec.value->Get(b);
      ASSERT_EQ(got.found, i % 3 != 0) << b;
      if (got.found) {
        EXPECT_EQ(got.value, (Location{1, static_cast<uint32_t>(t), static_cast<uint32_t>(i)}));
      }
    }
  }
}

}  // namespace
}  // namespace ruxo::blockrecord
