// The S3 back-end against real peers: s3rver for object round trips, the
// SigV4-checking s3rver for signatures and credentials, and the reference
// SDK reading back what we wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "cloudio/s3_object_io.h"
#include "http_test_files.h"
#include "range_table.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace ruxo::cloudio {
namespace {

using ruxo::testing::PeerProcess;
using ruxo::testing::TempDir;
using ::testing::HasSubstr;

using ruxo::testing::Pattern;
using ruxo::testing::ReadFile;
using ruxo::testing::WriteFile;

class S3ObjectIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = ruxo::testing::StartS3rver(dir_.File("store"), {"bkt"});
    ASSERT_TRUE(peer.ok()) << peer.err.message();
    peer_ = std::move(peer.value);
    auto f = NewAWSFactory(peer_.HostPort(), "S3RVER", "S3RVER", false, "bkt", 30, 30, "", false, false, nullptr);
    ASSERT_TRUE(f.ok());
    factory_ = std::move(f.value);
  }

  TempDir dir_;
  PeerProcess peer_;
  std::unique_ptr<objectio::ObjectIOFactory> factory_;
};

TEST_F(S3ObjectIOTest, RangesFollowTheObjectEnd) {
  const auto object = Pattern(1000, 7);
  auto h = factory_->New("root/dir/obj");
  Result<int64_t> put = h->Write(object);
  ASSERT_TRUE(put.ok()) << put.err.message();
  EXPECT_EQ(put.value, 1000);

  ruxo::testing::ExpectRangeReads(*h, object, ruxo::testing::kObjectEndRangeCases);

  // Read is not a range: a short object is no end of file.
  std::vector<uint8_t> whole(4096, 0xEE);
  Result<int64_t> got = h->Read(whole);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value, 1000);
  EXPECT_TRUE(std::equal(object.begin(), object.end(), whole.begin()));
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

// Several parts of an object with one get.
TEST_F(S3ObjectIOTest, ReadPartsFillsConsecutiveBuffers) {
  const auto object = Pattern(1000, 3);
  auto h = factory_->New("root/dir/parts");
  ASSERT_TRUE(h->Write(object).ok());
  ruxo::testing::ExpectPartsReads(*h, object);
  EXPECT_THAT(ruxo::testing::PartsReadError(*factory_->New("root/dir/none")), HasSubstr("404"));
}

TEST_F(S3ObjectIOTest, FilesStatAndDelete) {
  const auto object = Pattern(3 * 1024 * 1024 + 17, 3);
  WriteFile(dir_.File("up"), object);
  auto h = factory_->New("root/dir/file-object");
  Result<int64_t> put = h->FWrite(dir_.File("up"));
  ASSERT_TRUE(put.ok()) << put.err.message();
  EXPECT_EQ(put.value, static_cast<int64_t>(object.size()));

  ASSERT_TRUE(h->FRead(dir_.File("down")).ok());
  EXPECT_EQ(ReadFile(dir_.File("down")), object);

  // A part goes over the head of a longer file and leaves its tail.
  WriteFile(dir_.File("longer"), std::vector<uint8_t>(5000, 'z'));
  ASSERT_TRUE(h->FReadPart(dir_.File("longer"), 100, 1099).ok());
  std::vector<uint8_t> longer = ReadFile(dir_.File("longer"));
  ASSERT_EQ(longer.size(), 5000u);
  EXPECT_TRUE(std::equal(longer.begin(), longer.begin() + 1000, object.begin() + 100));
  EXPECT_TRUE(std::all_of(longer.begin() + 1000, longer.end(), [](uint8_t b) { return b == 'z'; }));

  Result<objectio::StatInfo> st = h->Stat();
  ASSERT_TRUE(st.ok()) << st.err.message();
  EXPECT_EQ(st.value.Size(), static_cast<int64_t>(object.size()));
  EXPECT_FALSE(st.value.ETag().empty());
  auto age = std::chrono::system_clock::now() - st.value.LastModified();
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));

  ASSERT_TRUE(h->Delete().ok());
  st = h->Stat();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.value.Size(), 0);
  std::vector<uint8_t> buf(10);
  Result<int64_t> got = h->ReadPart(buf, 0, 9);
  EXPECT_THAT(got.err.message(), HasSubstr("NoSuchKey"));
  EXPECT_FALSE(got.err.Is(ErrEOF()));
  // A failed get creates no local file.
  EXPECT_FALSE(h->FRead(dir_.File("never")).ok());
  EXPECT_NE(::access(dir_.File("never").c_str(), F_OK), 0);
}

TEST_F(S3ObjectIOTest, ReferenceClientReadsWhatWeWroteAndBack) {
  const auto ours = Pattern(700000, 11);
  ASSERT_TRUE(factory_->New("x/ours")->Write(ours).ok());
  Error e = ruxo::testing::RunPeerScript(
      "sdk-client.js", {"s3-get", std::to_string(peer_.port()), "bkt", "x/ours", dir_.File("sdk-ours")});
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(ReadFile(dir_.File("sdk-ours")), ours);

  const auto theirs = Pattern(300001, 5);
  WriteFile(dir_.File("theirs"), theirs);
  e = ruxo::testing::RunPeerScript(
      "sdk-client.js", {"s3-put", std::to_string(peer_.port()), "bkt", "x/theirs", dir_.File("theirs")});
  ASSERT_TRUE(e.ok()) << e.message();
  std::vector<uint8_t> buf(theirs.size());
  Result<int64_t> got = factory_->New("x/theirs")->Read(buf);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(buf, theirs);
}

TEST(S3SigV4Peer, RightSecretSignsAndWrongSecretIsRefused) {
  TempDir dir;
  auto peer = ruxo::testing::StartSigV4S3rver(dir.File("store"), {"bkt"});
  ASSERT_TRUE(peer.ok()) << peer.err.message();
  auto good = NewAWSFactory(peer.value.HostPort(), "S3RVER", "S3RVER", false, "bkt", 30, 30, "aws", false, false,
                            nullptr);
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

  auto bad = NewAWSFactory(peer.value.HostPort(), "S3RVER", "wrong-secret", false, "bkt", 30, 30, "", false, false,
                           nullptr);
  auto h = bad.value->New("plain");
  Result<int64_t> put = h->Write(Pattern(10, 1));
  ASSERT_FALSE(put.ok());
  EXPECT_THAT(put.err.message(), HasSubstr("status code: 403"));
  EXPECT_THAT(put.err.message(), ::testing::Not(HasSubstr("wrong-secret")));
  std::vector<uint8_t> buf(10);
  EXPECT_THAT(h->ReadPart(buf, 0, 9).err.message(), HasSubstr("403"));

  auto unknown = NewAWSFactory(peer.value.HostPort(), "NOBODY", "S3RVER", false, "bkt", 30, 30, "", false, false,
                               nullptr);
  EXPECT_THAT(unknown.value->New("plain")->Write(Pattern(10, 1)).err.message(), HasSubstr("403"));
}

}  // namespace
}  // namespace ruxo::cloudio
