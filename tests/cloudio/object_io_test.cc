// What the S3 and Azure Blob back-ends share, against their peers (s3rver,
// azurite), and the reference SDK reading back what we wrote. Each
// back-end's own behaviours are in its own test file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "http_test_files.h"
#include "object_io_peer_fixture.h"
#include "range_table.h"

namespace ruxo::cloudio {
namespace {

using ruxo::testing::Pattern;
using ruxo::testing::ReadFile;
using ruxo::testing::WriteFile;

// Runs every test once for each back-end, with a peer and a factory started anew by the base
// fixture. The tests write through one handle and read back by range, by parts, into files and
// through the reference SDK. They hold both back-ends to the same counts, errors and end of file,
// so an expectation that only one of them meets does not belong here.
class ObjectIOTest : public testing::PeerObjectIOTest,
                     public ::testing::WithParamInterface<testing::PeerBackend> {
 protected:
  void SetUp() override { Start(GetParam()); }
};

TEST_P(ObjectIOTest, RangesFollowTheObjectEnd) {
  const auto object = Pattern(1000, 7);
  auto h = factory_->New("root/dir/obj");
  Result<int64_t> put = h->Write(object);
  ASSERT_TRUE(put.ok()) << put.err.message();
  EXPECT_EQ(put.value, 1000);

  ruxo::testing::ExpectRangeReads(*h, object, ruxo::testing::kObjectEndRangeCases);

  // Read into a buffer with room to spare succeeds with 1000, whereas ReadPart of 0-4095 into the
  // same 4096 bytes gives that count with the end of file.
  std::vector<uint8_t> whole(4096, 0xEE);
  Result<int64_t> got = h->Read(whole);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value, 1000);
  EXPECT_TRUE(std::equal(object.begin(), object.end(), whole.begin()));
}

// Several parts of an object with one get.
TEST_P(ObjectIOTest, ReadPartsFillsConsecutiveBuffers) {
  const auto object = Pattern(1000, 3);
  auto h = factory_->New("root/dir/parts");
  ASSERT_TRUE(h->Write(object).ok());
  ruxo::testing::ExpectPartsReads(*h, object);
  // A missing object must fail before any part is reported, and its error must carry the HTTP
  // status.
  EXPECT_THAT(ruxo::testing::PartsReadError(*factory_->New("root/dir/none")),
              ::testing::HasSubstr("404"));
}

TEST_P(ObjectIOTest, FilesStatAndDelete) {
  // 3 MiB and 17 bytes, 3145745 in all, so the size is no round multiple of a block.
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
  // Both ends of the range count: 100 to 1099 is 1000 bytes, which leaves 4000 of the 5000 'z'
  // bytes in place.
  ASSERT_TRUE(h->FReadPart(dir_.File("longer"), 100, 1099).ok());
  std::vector<uint8_t> longer = ReadFile(dir_.File("longer"));
  ASSERT_EQ(longer.size(), 5000u);
  EXPECT_TRUE(std::equal(longer.begin(), longer.begin() + 1000, object.begin() + 100));
  EXPECT_TRUE(std::all_of(longer.begin() + 1000, longer.end(), [](uint8_t b) { return b == 'z'; }));

  Result<objectio::StatInfo> st = h->Stat();
  ASSERT_TRUE(st.ok()) << st.err.message();
  EXPECT_EQ(st.value.Size(), static_cast<int64_t>(object.size()));
  EXPECT_FALSE(st.value.ETag().empty());
  // The age may come out negative when the store's clock runs ahead, hence the absolute value.
  // Five minutes allows for that and still catches a time read in the wrong zone.
  auto age = std::chrono::system_clock::now() - st.value.LastModified();
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));

  ASSERT_TRUE(h->Delete().ok());
  EXPECT_FALSE(h->Stat().ok());
  std::vector<uint8_t> buf(10);
  EXPECT_FALSE(h->ReadPart(buf, 0, 9).ok());
  // A failed get creates no local file.
  EXPECT_FALSE(h->FRead(dir_.File("never")).ok());
  EXPECT_NE(::access(dir_.File("never").c_str(), F_OK), 0);
}

// Goes both ways through an independent client, because a mistake made alike in our write and our
// read would cancel out in a plain round trip.
TEST_P(ObjectIOTest, ReferenceClientReadsWhatWeWroteAndBack) {
  const std::string& verb = backend_.sdk_verb;
  const std::string port = std::to_string(peer_.port());
  const auto ours = Pattern(700000, 11);
  ASSERT_TRUE(factory_->New("x/ours")->Write(ours).ok());
  Error e = ruxo::testing::RunPeerScript(
      "sdk-client.js", {verb + "-get", port, backend_.container, "x/ours", dir_.File("sdk-ours")});
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(ReadFile(dir_.File("sdk-ours")), ours);

  const auto theirs = Pattern(300001, 5);
  WriteFile(dir_.File("theirs"), theirs);
  e = ruxo::testing::RunPeerScript(
      "sdk-client.js", {verb + "-put", port, backend_.container, "x/theirs", dir_.File("theirs")});
  ASSERT_TRUE(e.ok()) << e.message();
  // The buffer has exactly the object's size, so comparing whole vectors also shows a short read.
  std::vector<uint8_t> buf(theirs.size());
  Result<int64_t> got = factory_->New("x/theirs")->Read(buf);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(buf, theirs);
}

INSTANTIATE_TEST_SUITE_P(Peers, ObjectIOTest,
                         ::testing::Values(testing::S3rverBackend(), testing::AzuriteBackend()),
                         [](const ::testing::TestParamInfo<testing::PeerBackend>& info) {
                           // The name ends up in the test's own, as in
                           // Peers/ObjectIOTest.FilesStatAndDelete/S3rver, so it must be unique
                           // and hold only letters, digits and underscores.
                           return info.param.name;
                         });

}  // namespace
}  // namespace ruxo::cloudio
