// The S3 back-end against a Ceph RADOS Gateway: reads of ranges across the
// 4 MiB stripes it stores objects in, and credentials that it refuses (it
// verifies signatures, which plain s3rver does not). One cluster serves the
// suite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudio/s3_object_io.h"
#include "http_test_files.h"
#include "range_table.h"
#include "support/rgw_peer.h"
#include "support/tempdir.h"

namespace ruxo::cloudio {
namespace {

using ruxo::testing::kRgwAccessKey;
using ruxo::testing::kRgwBucket;
using ruxo::testing::kRgwSecretKey;
using ruxo::testing::Pattern;
using ruxo::testing::RangeCase;
using ruxo::testing::ReadFile;
using ruxo::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Places reads on and around multiples of this size, 4194304 bytes, where a gateway read has to
// join data from two stripes. The fixture takes the shared peer and makes a new factory for each
// test, while the stored objects outlive a test, so each test uses keys of its own. Factory also
// makes clients with wrong credentials, which the last test sets against the good one.
constexpr int64_t kStripe = 4 << 20;

class RgwObjectIOTest : public ::testing::Test {
 protected:
  // Runs once, after the suite's last test; stopping the peer in a per-test TearDown would end the
  // sharing.
  static void TearDownTestSuite() { ruxo::testing::StopSharedRgwPeer(); }

  void SetUp() override {
    Result<ruxo::testing::RgwPeer*> peer = ruxo::testing::SharedRgwPeer();
    ASSERT_TRUE(peer.ok()) << peer.err.message();
    // Must be set before Factory is called, which builds the endpoint from it.
    host_port_ = peer.value->HostPort();
    factory_ = Factory(kRgwAccessKey, kRgwSecretKey);
  }

  // Wrong credentials still give a factory, since making one does not test them; the refusal comes
  // with the first request.
  std::unique_ptr<objectio::ObjectIOFactory> Factory(std::string_view access, std::string_view secret) const {
    auto f = NewAWSFactory({.endpoint = host_port_,
                            .access_key = std::string(access),
                            .secret_key = std::string(secret),
                            .bucket = std::string(kRgwBucket),
                            .write_timeout = 30,
                            .read_timeout = 30});
    EXPECT_TRUE(f.ok()) << f.err.message();
    return std::move(f.value);
  }

  ruxo::testing::TempDir dir_;
  std::string host_port_;
  std::unique_ptr<objectio::ObjectIOFactory> factory_;
};

TEST_F(RgwObjectIOTest, RangesAcrossStripesReadBackEqual) {
  // Two whole stripes and part of a third.
  const auto object = Pattern(2 * kStripe + 1000, 9);
  const auto size = static_cast<int64_t>(object.size());
  WriteFile(dir_.File("up"), object);
  auto h = factory_->New("root/dir/striped");
  Result<int64_t> put = h->FWrite(dir_.File("up"));
  ASSERT_TRUE(put.ok()) << put.err.message();
  ASSERT_EQ(put.value, size);

  // Ends are inclusive, so kStripe - 10 to 2 * kStripe + 9 is kStripe + 20 bytes. The object's
  // last byte is at 2 * kStripe + 999, so a read of 20 bytes from 2 * kStripe + 990 gets 10 and
  // then the end of file.
  const RangeCase cases[] = {
      {kStripe - 1, kStripe, 2, 2, false},                  // the last and first bytes of two stripes
      {kStripe, kStripe, 1, 1, false},                      // a stripe's first byte
      {kStripe - 4096, kStripe + 4095, 8192, 8192, false},  // a block on each side
      {kStripe - 10, 2 * kStripe + 9, kStripe + 20, kStripe + 20, false},  // over both boundaries
      {0, size - 1, static_cast<size_t>(size), size, false},              // the whole object
      {2 * kStripe + 990, 2 * kStripe + 1009, 20, 10, true},              // past the end
      {size, size + 99, 100, 0, true},                                    // at the end
  };
  ruxo::testing::ExpectRangeReads(*h, object, cases);

  // A part into a file, over a boundary, and the whole object.
  ASSERT_TRUE(h->FReadPart(dir_.File("part"), kStripe - 100, kStripe + 99).ok());
  // The range's last byte is kStripe + 99, but the iterator pair excludes its end, hence + 100:
  // 200 bytes, half from each stripe.
  EXPECT_EQ(ReadFile(dir_.File("part")),
            std::vector<uint8_t>(object.begin() + kStripe - 100, object.begin() + kStripe + 100));
  ASSERT_TRUE(h->FRead(dir_.File("down")).ok());
  EXPECT_TRUE(ReadFile(dir_.File("down")) == object);
  Result<objectio::StatInfo> st = h->Stat();
  ASSERT_TRUE(st.ok()) << st.err.message();
  EXPECT_EQ(st.value.Size(), size);
  EXPECT_TRUE(h->Delete().ok());
}

TEST_F(RgwObjectIOTest, KeysThatNeedEncodingAreSignedAsSent) {
  // Each key has characters that the path and the signature must encode in the same way, or the
  // gateway answers 403. The percent sign in %41 has to be encoded itself, as %2541, or the key
  // would be taken for one with an "A". The accented letters are two bytes each in UTF-8.
  for (const std::string key : {"dir/with space+plus=eq&amp~tilde", "a/b/%41-percent", "unicode/\u00e9t\u00e9",
                                "semi;colon,comma:colon!bang'quote(paren)*star"}) {
    SCOPED_TRACE(key);
    // The seed comes from the key's length, so keys of different lengths get different contents.
    const auto data = Pattern(70000, static_cast<uint8_t>(key.size()));
    auto h = factory_->New(key);
    Result<int64_t> put = h->Write(data);
    ASSERT_TRUE(put.ok()) << put.err.message();
    std::vector<uint8_t> buf(100);
    Result<int64_t> got = h->ReadPart(buf, 1000, 1099);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin() + 1000));
    Result<objectio::StatInfo> st = h->Stat();
    ASSERT_TRUE(st.ok()) << st.err.message();
    EXPECT_EQ(st.value.Size(), 70000);
    EXPECT_TRUE(h->Delete().ok());
    // Stat fails once the object is gone, so the delete reached the same key as the write.
    EXPECT_FALSE(h->Stat().ok());
  }
}

TEST_F(RgwObjectIOTest, WrongCredentialsAreRefused) {
  const auto object = Pattern(5000, 4);
  ASSERT_TRUE(factory_->New("creds/stored")->Write(object).ok());
  // One case has a known access key with the wrong secret, the other an unknown access key with a
  // valid secret, so neither half is enough alone.
  struct Case {
    std::string_view access, secret;
  } cases[] = {
      {kRgwAccessKey, "wrong-secret-0000000000000000000000000001"},
      {"NOBODYACCESSKEY00001", kRgwSecretKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    auto bad = Factory(c.access, c.secret);
    Result<int64_t> put = bad->New("creds/never")->Write(object);
    ASSERT_FALSE(put.ok());
    EXPECT_THAT(put.err.message(), HasSubstr("403"));
    // Error texts may end up in logs, so the secret must not appear in them.
    EXPECT_THAT(put.err.message(), Not(HasSubstr(std::string(c.secret))));
    std::vector<uint8_t> buf(100);
    // This object exists, so the 403 comes from the credentials and not from a missing key.
    EXPECT_THAT(bad->New("creds/stored")->ReadPart(buf, 0, 99).err.message(), HasSubstr("403"));
    EXPECT_FALSE(bad->New("creds/stored")->Stat().ok());
    EXPECT_FALSE(bad->New("creds/stored")->Delete().ok());
  }
  // Nothing was written or removed.
  EXPECT_FALSE(factory_->New("creds/never")->Stat().ok());
  // Read back with the good credentials: equal bytes show that the refused Delete left the object
  // whole.
  std::vector<uint8_t> back(object.size());
  Result<int64_t> got = factory_->New("creds/stored")->Read(back);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(back, object);
}

}  // namespace
}  // namespace ruxo::cloudio
