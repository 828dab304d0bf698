// The Azure Blob back-end against azurite, reached the way the factory
// forms addresses (account.blob.<endpoint suffix>), and the reference SDK
// reading back what we wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "cloudio/azure_object_io.h"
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

class AzureObjectIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = ruxo::testing::StartAzurite({"cont"});
    ASSERT_TRUE(peer.ok()) << peer.err.message();
    peer_ = std::move(peer.value);
    factory_ = Factory(std::string(ruxo::testing::kAzuriteKey), "cont", 30, 30);
  }

  std::unique_ptr<objectio::ObjectIOFactory> Factory(const std::string& key, const std::string& container,
                                                     uint64_t write_timeout, uint64_t read_timeout) {
    // libcurl resolves *.localhost to loopback, and azurite takes the
    // account from such a host name.
    auto f = NewAzureFactory("localhost:" + std::to_string(peer_.port()), std::string(ruxo::testing::kAzuriteAccount),
                             key, false, container, write_timeout, read_timeout);
    EXPECT_TRUE(f.ok()) << f.err.message();
    return std::move(f.value);
  }

  TempDir dir_;
  PeerProcess peer_;
  std::unique_ptr<objectio::ObjectIOFactory> factory_;
};

TEST_F(AzureObjectIOTest, RangesFollowTheBlobEnd) {
  const auto object = Pattern(1000, 9);
  auto h = factory_->New("root/dir/blob");
  Result<int64_t> put = h->Write(object);
  ASSERT_TRUE(put.ok()) << put.err.message();
  EXPECT_EQ(put.value, 1000);

  ruxo::testing::ExpectRangeReads(*h, object, ruxo::testing::kObjectEndRangeCases);
  // An end of 0 asks for everything from the start to the blob's end.
  const ruxo::testing::RangeCase to_the_end[] = {
      {900, 0, 100, 100, false},
      {900, 0, 200, 100, true},
  };
  ruxo::testing::ExpectRangeReads(*h, object, to_the_end);

  std::vector<uint8_t> whole(4096, 0xEE);
  Result<int64_t> got = h->Read(whole);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value, 1000);
  EXPECT_TRUE(std::equal(object.begin(), object.end(), whole.begin()));
}

// Several parts of a blob with one get.
TEST_F(AzureObjectIOTest, ReadPartsFillsConsecutiveBuffers) {
  const auto object = Pattern(1000, 4);
  auto h = factory_->New("root/dir/parts");
  ASSERT_TRUE(h->Write(object).ok());
  ruxo::testing::ExpectPartsReads(*h, object);
  EXPECT_THAT(ruxo::testing::PartsReadError(*factory_->New("root/dir/none")), HasSubstr("404"));
}

TEST_F(AzureObjectIOTest, FilesPropertiesAndDelete) {
  const auto object = Pattern(2 * 1024 * 1024 + 3, 1);
  WriteFile(dir_.File("up"), object);
  auto h = factory_->New("root/dir/file-blob");
  Result<int64_t> put = h->FWrite(dir_.File("up"));
  ASSERT_TRUE(put.ok()) << put.err.message();
  EXPECT_EQ(put.value, static_cast<int64_t>(object.size()));

  ASSERT_TRUE(h->FRead(dir_.File("down")).ok());
  EXPECT_EQ(ReadFile(dir_.File("down")), object);
  WriteFile(dir_.File("longer"), std::vector<uint8_t>(5000, 'z'));
  ASSERT_TRUE(h->FReadPart(dir_.File("longer"), 10, 1009).ok());
  std::vector<uint8_t> longer = ReadFile(dir_.File("longer"));
  EXPECT_TRUE(std::equal(longer.begin(), longer.begin() + 1000, object.begin() + 10));
  EXPECT_TRUE(std::all_of(longer.begin() + 1000, longer.end(), [](uint8_t b) { return b == 'z'; }));
  EXPECT_TRUE(h->FReadPart(dir_.File("beyond"), int64_t{1} << 30, (int64_t{1} << 30) + 9).Is(ErrEOF()));

  Result<objectio::StatInfo> st = h->Stat();
  ASSERT_TRUE(st.ok()) << st.err.message();
  EXPECT_EQ(st.value.Size(), static_cast<int64_t>(object.size()));
  EXPECT_FALSE(st.value.ETag().empty());
  EXPECT_FALSE(st.value.ContentType().empty());
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - st.value.LastModified()), std::chrono::minutes(5));

  ASSERT_TRUE(h->Delete().ok());
  st = h->Stat();
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.err.message(), HasSubstr("StatusCode=404"));
  std::vector<uint8_t> buf(10, 0xEE);
  Result<int64_t> got = h->Read(buf);
  EXPECT_THAT(got.err.message(), HasSubstr("BlobNotFound"));
  EXPECT_EQ(got.value, 0);
  EXPECT_FALSE(h->FRead(dir_.File("never")).ok());
  EXPECT_NE(::access(dir_.File("never").c_str(), F_OK), 0);

  // A local file that cannot be opened sends nothing.
  Result<int64_t> missing = h->FWrite(dir_.File("absent"));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.value, 0);
  EXPECT_FALSE(h->Stat().ok());
}

TEST_F(AzureObjectIOTest, WrongKeyAndMissingContainerShowAtTheFirstRequest) {
  // Another valid key: the signature check, not the key's form, refuses it.
  auto wrong = Factory("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "cont", 30, 30);
  Result<int64_t> put = wrong->New("b")->Write(Pattern(10, 1));
  EXPECT_THAT(put.err.message(), HasSubstr("StatusCode=403"));
  EXPECT_EQ(put.value, 0);

  auto nowhere = Factory(std::string(ruxo::testing::kAzuriteKey), "no-such-container", 0, 0);
  put = nowhere->New("b")->Write(Pattern(10, 1));
  EXPECT_THAT(put.err.message(), HasSubstr("ContainerNotFound"));
}

TEST_F(AzureObjectIOTest, ReferenceClientReadsWhatWeWroteAndBack) {
  const auto ours = Pattern(600000, 4);
  ASSERT_TRUE(factory_->New("x/ours")->Write(ours).ok());
  Error e = ruxo::testing::RunPeerScript(
      "sdk-client.js", {"azure-get", std::to_string(peer_.port()), "cont", "x/ours", dir_.File("sdk-ours")});
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(ReadFile(dir_.File("sdk-ours")), ours);

  const auto theirs = Pattern(250001, 8);
  WriteFile(dir_.File("theirs"), theirs);
  e = ruxo::testing::RunPeerScript(
      "sdk-client.js", {"azure-put", std::to_string(peer_.port()), "cont", "x/theirs", dir_.File("theirs")});
  ASSERT_TRUE(e.ok()) << e.message();
  std::vector<uint8_t> buf(theirs.size());
  Result<int64_t> got = factory_->New("x/theirs")->Read(buf);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(buf, theirs);
}

}  // namespace
}  // namespace ruxo::cloudio
