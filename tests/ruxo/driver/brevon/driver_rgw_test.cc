// A "cloudobjects" offload into a Ceph RADOS Gateway, which verifies every
// request's signature and stores objects in 4 MiB stripes, and a restore
// that reads all of it back. One cluster serves the suite.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "support/rgw_peer.h"

namespace ruxo::brevon {
namespace {

using testing::DeviceImage;
using testing::DriverFixture;
using testing::kBlockSize;
using testing::kObjectBlocks;

// The test writes a 256 MiB device in shuffled 1 MiB pieces, closes it, and compares a restore
// device with an in-memory image of the same bytes. SetUp asks for the shared gateway before each
// test and keeps only its address, which Cloud puts into the offload and restore specs alike.
class RgwDriverTest : public DriverFixture {
 protected:
  // Runs once after the last test of the suite, because the gateway is shared and a per-test
  // teardown would stop it too early.
  static void TearDownTestSuite() { ruxo::testing::StopSharedRgwPeer(); }

  void SetUp() override {
    DriverFixture::SetUp();
    Result<ruxo::testing::RgwPeer*> peer = ruxo::testing::SharedRgwPeer();
    ASSERT_TRUE(peer.ok()) << peer.err.message();
    host_port_ = peer.value->HostPort();
  }

  OpSpec Cloud(OpSpec spec, uint64_t size) {
    spec.size = size;
    return InS3Store(std::move(spec), host_port_, ruxo::testing::kRgwAccessKey, ruxo::testing::kRgwSecretKey,
                     ruxo::testing::kRgwBucket);
  }

  std::string host_port_;
};

TEST_F(RgwDriverTest, OffloadOf256MiBRestoresEqual) {
  constexpr uint64_t kBytes = uint64_t{256} << 20;
  constexpr uint32_t kWrite = 1 << 20;
  // Holds because every block is written exactly once, so no overwrite can add blocks to the
  // objects.
  constexpr uint64_t kObjects = kBytes / (uint64_t{kObjectBlocks} * kBlockSize);
  DeviceImage image(kBytes);
  {
    std::shared_ptr<Driver> dev = MustOpen(Cloud(OffloadSpec(), kBytes));
    ASSERT_NE(dev, nullptr);
    // Every MiB once in a shuffled order, each block its own content.
    std::vector<uint64_t> order(kBytes / kWrite);
    for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    // The fixed seed repeats the same order on each run with a given standard library.
    std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
    std::vector<uint8_t> data(kWrite);
    for (uint64_t mib : order) {
      // Block numbers start at 1 and a MiB holds 256 blocks, so MiB 3 begins at block 769.
      const uint64_t first = mib * (kWrite / kBlockSize) + 1;
      for (uint64_t b = 0; b < kWrite / kBlockSize; ++b) {
        const std::vector<uint8_t> block = testing::BlockBytes(first + b, 1);
        std::copy(block.begin(), block.end(), data.begin() + static_cast<ptrdiff_t>(b * kBlockSize));
      }
      ASSERT_TRUE(Write(*dev, mib * kWrite, data).ok()) << "MiB " << mib;
      image.Put(mib * kWrite, data);
    }
    ASSERT_TRUE(dev->Close(false).ok());
    // Taken after the close, when the count must include the objects uploaded last.
    CacheState state = dev->GetCacheState();
    EXPECT_EQ(state.num_uploaded_objects, kObjects);
    EXPECT_EQ(state.flush_errors, 0u) << state.first_flush_error;
    EXPECT_EQ(state.stats->num_skipped_object_uploads.load(), 0u);
  }
  std::shared_ptr<Driver> restore = MustOpen(Cloud(RestoreSpec(), kBytes));
  ASSERT_NE(restore, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectImage(*restore, image, 0, kBytes));
  EXPECT_TRUE(restore->Close(false).ok());
}

}  // namespace
}  // namespace ruxo::brevon
