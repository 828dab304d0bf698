// Several threads register objects, look blocks up and delete ranges on one
// index at once, without a lock of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "index_test_support.h"

namespace ruxo::blockmap {
namespace {

using testing::IndexFiles;
using testing::kBlockSize;

TEST(RecordIndexConcurrencyTest, PutGetAndDeleteTogether) {
  IndexFiles files;
  auto index = files.MustOpen(false, 16);
  uint32_t dir = index->AddObjectDir("dev").value;
  constexpr int kWriters = 4;
  constexpr int kObjectsPerWriter = 40;
  constexpr uint64_t kBlocksPerObject = 24;  // objects straddle records
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int o = 0; o < kObjectsPerWriter; ++o) {
        uint64_t first = (uint64_t(w) * kObjectsPerWriter + o) * kBlocksPerObject + 1;
        std::vector<uint64_t> blocks(kBlocksPerObject);
        for (uint64_t j = 0; j < kBlocksPerObject; ++j) blocks[j] = first + j;
        if (!index->PutObject(dir, Uuid::NewRandom(), blocks, kBlockSize).ok()) ++failures;
        auto got = index->Get(first + 5);
        if (!got.found || got.value.offset != 5 * kBlockSize || got.value.object_dir != "dev") {
          ++failures;
        }
        // Every fourth object loses its last four blocks.
        if (o % 4 == 0 && index->DeleteBlockRange(first + 20, 4, nullptr).value != 4) ++failures;
      }
    });
  }
  // A reader sweeping the whole range while the writers work.
  threads.emplace_back([&] {
    for (int pass = 0; pass < 5; ++pass) {
      for (uint64_t b = 1; b <= kWriters * kObjectsPerWriter * kBlocksPerObject; b += 7) {
        if (!index->Get(b).err.ok()) ++failures;
      }
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Every registration took its own id pointer.
  std::set<Uuid> ids;
  for (uint32_t p = 1; p <= kWriters * kObjectsPerWriter; ++p) {
    auto id = index->GetObjectId(p);
    ASSERT_TRUE(id.found) << p;
    ids.insert(id.value);
  }
  EXPECT_EQ(ids.size(), size_t{kWriters * kObjectsPerWriter});
  EXPECT_FALSE(index->GetObjectId(kWriters * kObjectsPerWriter + 1).found);

  uint64_t total = kWriters * kObjectsPerWriter * kBlocksPerObject;
  auto present = 0;
  for (uint64_t b = 1; b <= total; ++b) present += index->GetIndirect(b).found ? 1 : 0;
  EXPECT_EQ(present, static_cast<int>(total - kWriters * (kObjectsPerWriter / 4) * 4));
  ASSERT_TRUE(index->Close().ok());
}

}  // namespace
}  // namespace ruxo::blockmap
