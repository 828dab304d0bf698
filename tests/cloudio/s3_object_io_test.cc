// What only the S3 back-end does, against real peers: s3rver for reads and
// missing objects, the SigV4-checking s3rver for signatures and credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudio/s3_object_io.h"
#include "http_test_files.h"
#include "object_io_peer_fixture.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace ruxo::cloudio {
namespace {

using ruxo::testing::PeerProcess;
using ruxo::testing::TempDir;
using ::testing::HasSubstr;

using ruxo::testing::Pattern;

class S3ObjectIOTest : public testing::PeerObjectIOTest {
 protected:
  void SetUp() override { Start(testing::S3rverBackend()); }
};

TEST_F(S3ObjectIOTest, ShortReadsAndEmptyObjects) {
  const auto object = Pattern(1000, 7);
  auto h = factory_->New("root/dir/obj");
  ASSERT_TRUE(h->Write(object).ok());

  // Read is not a range: a short object is no end of file.
  std::vector<uint8_t> whole(4096, 0xEE);
  Result<int64_t> got = h->Read(whole);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value, 1000);
  EXPECT_EQ(whole[1000], 0xEE);

  // An empty buffer takes nothing and is no end of file.
  got = h->ReadPart(std::span<uint8_t>(), 0, 99);
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.value, 0);

  // An empty object read into room gives the end of file.
  auto empty = factory_->New("root/dir/empty");
  ASSERT_TRUE(empty->Write({}).ok());
  got = empty->Read(whole);
  EXPECT_TRUE(got.err.Is(ErrEOF()));
  EXPECT_EQ(got.value, 0);
}

TEST_F(S3ObjectIOTest, DeletedObjectIsNoSuchKey) {
  auto h = factory_->New("root/dir/file-object");
  ASSERT_TRUE(h->Write(Pattern(1000, 3)).ok());
  ASSERT_TRUE(h->Delete().ok());
  Result<objectio::StatInfo> st = h->Stat();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.value.Size(), 0);
  std::vector<uint8_t> buf(10);
  Result<int64_t> got = h->ReadPart(buf, 0, 9);
  EXPECT_THAT(got.err.message(), HasSubstr("NoSuchKey"));
  EXPECT_FALSE(got.err.Is(ErrEOF()));
}

// The SigV4-checking peer's bucket with these credentials.
CloudSettings SigV4Settings(const PeerProcess& peer, const std::string& accessKey,
                            const std::string& secretKey, const std::string& provider = "") {
  CloudSettings s = testing::S3rverBackend().settings(peer);
  s.access_key = accessKey;
  s.secret_key = secretKey;
  s.bucket = "bkt";
  s.provider = provider;
  return s;
}

TEST(S3SigV4Peer, RightSecretSignsAndWrongSecretIsRefused) {
  TempDir dir;
  auto peer = ruxo::testing::StartSigV4S3rver(dir.File("store"), {"bkt"});
  ASSERT_TRUE(peer.ok()) << peer.err.message();
  auto good = NewAWSFactory(SigV4Settings(peer.value, "S3RVER", "S3RVER", "aws"));
  // Keys with characters that need encoding are signed as sent.
  for (const std::string key : {"plain", "dir/with space+plus=eq&amp~tilde", "deep/a/b/c/0f8fad5b-d9cb"}) {
    auto h = good.value->New(key);
    const auto data = Pattern(70000, static_cast<uint8_t>(key.size()));
    ASSERT_TRUE(h->Write(data).ok()) << key;
    std::vector<uint8_t> buf(100);
    Result<int64_t> got = h->ReadPart(buf, 1000, 1099);
    ASSERT_TRUE(got.ok()) << key << ": " << got.err.message();
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + 1000));
    EXPECT_TRUE(h->Stat().ok());
    EXPECT_TRUE(h->Delete().ok());
  }

  auto bad = NewAWSFactory(SigV4Settings(peer.value, "S3RVER", "wrong-secret"));
  auto h = bad.value->New("plain");
  Result<int64_t> put = h->Write(Pattern(10, 1));
  ASSERT_FALSE(put.ok());
  EXPECT_THAT(put.err.message(), HasSubstr("status code: 403"));
  EXPECT_THAT(put.err.message(), ::testing::Not(HasSubstr("wrong-secret")));
  std::vector<uint8_t> buf(10);
  EXPECT_THAT(h->ReadPart(buf, 0, 9).err.message(), HasSubstr("403"));

  auto unknown = NewAWSFactory(SigV4Settings(peer.value, "NOBODY", "S3RVER"));
  EXPECT_THAT(unknown.value->New("plain")->Write(Pattern(10, 1)).err.message(), HasSubstr("403"));
}

}  // namespace
}  // namespace ruxo::cloudio
