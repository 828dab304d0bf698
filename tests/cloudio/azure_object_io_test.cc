// What only the Azure Blob back-end does, against azurite, reached the way
// the factory forms addresses (account.blob.<endpoint suffix>).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "cloudio/azure_object_io.h"
#include "http_test_files.h"
#include "object_io_peer_fixture.h"
#include "range_table.h"

namespace ruxo::cloudio {
namespace {

using ::testing::HasSubstr;

using ruxo::testing::Pattern;
using ruxo::testing::WriteFile;

class AzureObjectIOTest : public testing::PeerObjectIOTest {
 protected:
  void SetUp() override { Start(testing::AzuriteBackend()); }
};

TEST_F(AzureObjectIOTest, EndOfZeroReadsToTheBlobEnd) {
  const auto object = Pattern(1000, 9);
  auto h = factory_->New("root/dir/blob");
  ASSERT_TRUE(h->Write(object).ok());
  // An end of 0 asks for everything from the start to the blob's end.
  const ruxo::testing::RangeCase to_the_end[] = {
      {900, 0, 100, 100, false},
      {900, 0, 200, 100, true},
  };
  ruxo::testing::ExpectRangeReads(*h, object, to_the_end);
}

TEST_F(AzureObjectIOTest, PropertiesAndMissingBlobs) {
  const auto object = Pattern(2 * 1024 * 1024 + 3, 1);
  WriteFile(dir_.File("up"), object);
  auto h = factory_->New("root/dir/file-blob");
  ASSERT_TRUE(h->FWrite(dir_.File("up")).ok());
  EXPECT_TRUE(h->FReadPart(dir_.File("beyond"), int64_t{1} << 30, (int64_t{1} << 30) + 9).Is(ErrEOF()));
  Result<objectio::StatInfo> st = h->Stat();
  ASSERT_TRUE(st.ok()) << st.err.message();
  EXPECT_FALSE(st.value.ContentType().empty());

  ASSERT_TRUE(h->Delete().ok());
  st = h->Stat();
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.err.message(), HasSubstr("StatusCode=404"));
  std::vector<uint8_t> buf(10, 0xEE);
  Result<int64_t> got = h->Read(buf);
  EXPECT_THAT(got.err.message(), HasSubstr("BlobNotFound"));
  EXPECT_EQ(got.value, 0);

  // A local file that cannot be opened sends nothing.
  Result<int64_t> missing = h->FWrite(dir_.File("absent"));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.value, 0);
  EXPECT_FALSE(h->Stat().ok());
}

TEST_F(AzureObjectIOTest, WrongKeyAndMissingContainerShowAtTheFirstRequest) {
  // Another valid key: the signature check, not the key's form, refuses it.
  CloudSettings wrong_key = Settings();
  wrong_key.secret_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
  auto wrong = Factory(wrong_key);
  Result<int64_t> put = wrong->New("b")->Write(Pattern(10, 1));
  EXPECT_THAT(put.err.message(), HasSubstr("StatusCode=403"));
  EXPECT_EQ(put.value, 0);

  CloudSettings no_container = Settings();
  no_container.bucket = "no-such-container";
  no_container.write_timeout = 0;
  no_container.read_timeout = 0;
  auto nowhere = Factory(no_container);
  put = nowhere->New("b")->Write(Pattern(10, 1));
  EXPECT_THAT(put.err.message(), HasSubstr("ContainerNotFound"));
}

}  // namespace
}  // namespace ruxo::cloudio
