// A "cloudobjects" offload into a real S3 peer (s3rver on loopback) and a
// restore from it: objects are staged, uploaded and removed while the device
// runs, and what was uploaded is read back from the store.
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_map_objects.h"
#include "driver_s3_fixture.h"

namespace ruxo::brevon {
namespace {

using testing::BlockMapObjects;
using testing::DeviceImage;
using testing::DriverS3Test;
using testing::FileNames;
using testing::kBlockSize;
using testing::kObjectBlocks;
using testing::WaitFor;

TEST_F(DriverS3Test, OffloadUploadsObjectsAndRestoreReadsThemBack) {
  constexpr uint64_t kRange = kObjectBlocks + 500;
  DeviceImage image((kRange + 16) * kBlockSize);
  {
    std::shared_ptr<Driver> dev = MustOpen(Cloud(OffloadSpec()));
    ASSERT_NE(dev, nullptr);
    // Every block once, in a shuffled order, then some overwrites: the first
    // object fills and is uploaded while the device runs.
    std::vector<uint64_t> order;
    for (uint64_t b = 1; b <= kRange; ++b) order.push_back(b);
    std::mt19937_64 rng(11);
    std::shuffle(order.begin(), order.end(), rng);
    for (uint64_t b : order) Put(*dev, image, b, 1);
    for (int i = 0; i < 200; ++i) Put(*dev, image, 1 + rng() % kRange, 2 + i);
    ASSERT_TRUE(WaitFor([&] { return dev->GetCacheState().num_uploaded_objects >= 1; }));
    // Uploaded blocks now come from the store, through the object cache.
    ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image, 0, image.size(), 64 * kBlockSize));
    // A partial write into an uploaded block merges with the stored data.
    const uint64_t b = order.front();
    std::vector<uint8_t> bytes(image.Block(b).begin(), image.Block(b).end());
    bytes[4000] ^= 0x5A;
    ASSERT_TRUE(Write(*dev, (b - 1) * kBlockSize + 4000, {&bytes[4000], 1}).ok());
    image.PutBlock(b, bytes);
    ASSERT_NO_FATAL_FAILURE(ExpectImage(*dev, image, (b - 1) * kBlockSize, kBlockSize));

    ASSERT_TRUE(dev->Close(false).ok());
    CacheState state = dev->GetCacheState();
    EXPECT_EQ(state.num_created_objects, 2u);
    EXPECT_EQ(state.num_uploaded_objects, 2u);
    EXPECT_EQ(state.flush_errors, 0u) << state.first_flush_error;
    EXPECT_EQ(state.stats->num_skipped_object_uploads.load(), 0u);
    // Uploaded objects are removed, and so are the files made ahead of need
    // that no block reached.
    EXPECT_EQ(StagedFiles(), 0u);
  }
  std::shared_ptr<Driver> restore = MustOpen(Cloud(RestoreSpec()));
  ASSERT_NE(restore, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectImage(*restore, image, 0, image.size(), 256 * 1024));
  EXPECT_TRUE(restore->Close(false).ok());
}

TEST_F(DriverS3Test, AnAbortSkipsTheUploadsAndKeepsTheStagedFiles) {
  OpSpec spec = Cloud(OffloadSpec());
  const std::string blockmap_file = spec.metadata.blockmap_file;
  std::shared_ptr<Driver> dev = MustOpen(std::move(spec));
  ASSERT_NE(dev, nullptr);
  DeviceImage image(16 * kBlockSize);
  for (uint64_t b = 1; b <= 16; ++b) Put(*dev, image, b, 1);
  // Eight ready and one more waiting to be queued.
  ASSERT_TRUE(WaitFor([&] { return StagedFiles() >= 9; }));
  ASSERT_TRUE(dev->Close(true).ok());
  CacheState state = dev->GetCacheState();
  EXPECT_EQ(state.num_created_objects, 1u);
  EXPECT_EQ(state.num_uploaded_objects, 0u);
  EXPECT_EQ(state.stats->num_skipped_object_uploads.load(), 1u);
  // The object that holds the blocks stays staged; the unused files go.
  const std::set<std::string> named = BlockMapObjects(blockmap_file);
  EXPECT_EQ(named.size(), 1u);
  EXPECT_EQ(FileNames(staging_), named);
}

// Object addresses are made like paths, so an absolute object root starts
// them with "/"; the keys in the store never do, and the restore reads the
// objects back under the same root.
TEST_F(DriverS3Test, AnAbsoluteObjectRootGivesKeysWithoutALeadingSlash) {
  auto absolute = [&](OpSpec spec) {
    spec = Cloud(std::move(spec));
    spec.backend.objectroot = "/abs/root";
    return spec;
  };
  DeviceImage image(16 * kBlockSize);
  {
    std::shared_ptr<Driver> dev = MustOpen(absolute(OffloadSpec()));
    ASSERT_NE(dev, nullptr);
    for (uint64_t b = 1; b <= 16; ++b) Put(*dev, image, b, 3);
    ASSERT_TRUE(dev->Close(false).ok());
    CacheState state = dev->GetCacheState();
    EXPECT_EQ(state.num_uploaded_objects, 1u);
    EXPECT_EQ(state.flush_errors, 0u) << state.first_flush_error;
  }
  // The peer keeps each object under its key inside the bucket's directory.
  size_t stored = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.File("s3/bucket"))) {
    if (!e.is_regular_file()) continue;
    const std::string key = e.path().lexically_relative(dir_.File("s3/bucket")).string();
    EXPECT_EQ(key.rfind("abs/root/", 0), 0u) << key;
    ++stored;
  }
  EXPECT_GE(stored, 1u);
  std::shared_ptr<Driver> restore = MustOpen(absolute(RestoreSpec()));
  ASSERT_NE(restore, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectImage(*restore, image, 0, image.size()));
  EXPECT_TRUE(restore->Close(false).ok());
}

}  // namespace
}  // namespace ruxo::brevon
