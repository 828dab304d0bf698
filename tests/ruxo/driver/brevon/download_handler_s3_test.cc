// Chunks downloaded from a real S3 peer (s3rver) through the S3 back-end.
#include <gtest/gtest.h>

#include "cloudio/cloud_factory.h"
#include "download_handler_fixture.h"
#include "support/peers.h"

namespace ruxo::brevon {
namespace {

using testing::kBlockSize;
using testing::kFiller;

class DownloadHandlerS3Test : public testing::DownloadHandlerFixture {
 protected:
  void SetUp() override {
    DownloadHandlerFixture::SetUp();
    handlerRoot_ = "backups";
    auto peer = ruxo::testing::StartS3rver(dir_.File("s3"), {"bucket"});
    ASSERT_TRUE(peer.ok()) << peer.err.message();
    peer_ = std::move(peer.value);
    auto f = cloudio::NewCloudIOFactory({.endpoint = peer_.HostPort(),
                                         .accessKey = std::string(ruxo::testing::kS3rverAccessKey),
                                         .secretKey = std::string(ruxo::testing::kS3rverSecretKey),
                                         .bucket = "bucket",
                                         .write_timeout = 30,
                                         .read_timeout = 30});
    ASSERT_TRUE(f.ok()) << f.err.message();
    factory_ = std::move(f.value);
  }

  std::shared_ptr<const objectio::ObjectIOFactory> Factory() override { return factory_; }

  // Writes the object file, then stores it under the handler's object root.
  Uuid Upload(const std::vector<uint64_t>& blocks) {
    const Uuid id = PutObject(blocks);
    auto uploader = MakeCloudio(factory_);
    EXPECT_TRUE(
        uploader->UploadFile(ObjectFile(id), PathJoin({handlerRoot_, kObjectDir, id.String()}))
            .ok());
    return id;
  }

  ruxo::testing::PeerProcess peer_;
  std::shared_ptr<const objectio::ObjectIOFactory> factory_;
};

TEST_F(DownloadHandlerS3Test, ReadsChunksFromTheStore) {
  // Chunks of 4 blocks; the second object is cut after its fifth block, so
  // its chunk 1 ends at the object's end.
  Upload({1, 2, 3, 4, 5, 6, 7, 8});
  Upload({9, kFiller, 10, 11, 12});
  DownloadHandler& h = MakeHandler(4, 8);
  std::vector<uint8_t> data(14 * kBlockSize, 0);
  ASSERT_TRUE(h.Read(data, 1, 14).ok());
  EXPECT_EQ(data, Expected(1, 14, 0));
  EXPECT_EQ(cloudio_->Stats().NumCloudReads, 4u);
  EXPECT_EQ(cloudio_->Stats().NumCloudReadErrors, 0u);

  // Served from the cache the second time.
  std::vector<uint8_t> again(14 * kBlockSize, 0);
  ASSERT_TRUE(h.Read(again, 1, 14).ok());
  EXPECT_EQ(again, data);
  EXPECT_EQ(cloudio_->Stats().NumCloudReads, 4u);
}

TEST_F(DownloadHandlerS3Test, MissingObjectFailsTheRead) {
  const Uuid id = PutObject({1, 2});  // recorded in the index, never uploaded
  DownloadHandler& h = MakeHandler(4, 8);
  std::vector<uint8_t> data(2 * kBlockSize);
  Error err = h.Read(data, 1, 2);
  EXPECT_NE(err.message().find("backups/dev1/" + id.String()), std::string::npos)
      << err.message();
  EXPECT_EQ(h.Stats().CacheStats.load()->NumAddFree, 1);
}

}  // namespace
}  // namespace ruxo::brevon
