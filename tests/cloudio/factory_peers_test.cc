// The selected back-ends against real peers on loopback, driven through the
// cloud I/O utility the way a device uses them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudio/cloud_factory.h"
#include "cloudio/cloudio_util.h"
#include "support/peers.h"
#include "support/tempdir.h"
#include "support/loopback_port.h"

namespace ruxo::cloudio {
namespace {

using ruxo::testing::TempDir;

// Byte i is i * 13 + 5 cut to its low eight bits: 5, 18, 31 and so on, with index 20 giving 265,
// stored as 9. The same size gives the same bytes on every call, so a test can compare what it
// reads with what it wrote.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 5);
  return v;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, and an
// upload that follows finds the file complete on disk.
void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Uploads a staged file and reads ranges back: one inside the object, one
// running past its end (fewer bytes, the rest of the buffer untouched).
void RoundTrip(std::unique_ptr<objectio::ObjectIOFactory> factory, const TempDir& dir) {
  const auto content = Pattern(300000);
  WriteFile(dir.File("staged"), content);
  auto util = NewCloudioUtil(std::move(factory), {}, nullptr, {}, "");
  const std::string key = "root/dir/0f8fad5b-d9cb-469f-a165-70867728950e";
  // An ASSERT needs a function that returns void, and it leaves this helper alone. The callers
  // therefore do nothing after it that relies on its success.
  ASSERT_TRUE(util->UploadFile(dir.File("staged"), key).ok());

  // Both ends of a range are inclusive, so 8192 to 8192 + 4095 asks for exactly the 4096 bytes the
  // buffer holds.
  std::vector<uint8_t> buf(4096, 0xEE);
  ASSERT_TRUE(util->Read(key, 8192, 8192 + 4095, buf).ok());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), content.begin() + 8192));

  // The first read overwrote the whole buffer, so the marker bytes are set again; otherwise they
  // could not show what the second read leaves alone.
  std::fill(buf.begin(), buf.end(), 0xEE);
  // 300000 - 100 = 299900, so the range asks up to 303995 while the last byte is at 299999. Read
  // still reports success, and the 3996 bytes behind the first 100 must keep 0xEE.
  const int64_t tail_start = static_cast<int64_t>(content.size()) - 100;
  ASSERT_TRUE(util->Read(key, tail_start, tail_start + 4095, buf).ok());
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, content.end() - 100));
  EXPECT_THAT(std::vector<uint8_t>(buf.begin() + 100, buf.end()), ::testing::Each(0xEE));

  // The statistics count the bytes that arrived, not those asked for: 4196 over the two reads
  // instead of 8192.
  const Stats& s = util->Stats();
  EXPECT_EQ(s.total_cloud_write_size, content.size());
  EXPECT_EQ(s.total_cloud_read_size, 4096u + 100u);
  EXPECT_EQ(s.num_cloud_reads, 2u);
}

TEST(CloudFactoryPeersTest, S3RoundTrip) {
  TempDir dir;
  // Declared after the directory, the peer lives through the whole round trip and is destroyed
  // before the directory it was given.
  auto peer = ruxo::testing::StartS3rver(dir.File("s3"), {"bucket"});
  ASSERT_TRUE(peer.ok()) << peer.err.message();
  auto f = NewCloudIOFactory({.endpoint = peer.value.HostPort(),
                              .access_key = std::string(ruxo::testing::kS3rverAccessKey),
                              .secret_key = std::string(ruxo::testing::kS3rverSecretKey),
                              .bucket = "bucket",
                              .write_timeout = 30,
                              .read_timeout = 30});
  ASSERT_TRUE(f.ok()) << f.err.message();
  RoundTrip(std::move(f.value), dir);
}

TEST(CloudFactoryPeersTest, AzureRoundTrip) {
  TempDir dir;
  // The container named here must match the bucket in the settings below, as the test has no step
  // that creates one later.
  auto peer = ruxo::testing::StartAzurite({"container"});
  ASSERT_TRUE(peer.ok()) << peer.err.message();
  // The account's host is devstoreaccount1.blob.localhost:PORT.
  auto f = NewCloudIOFactory({.endpoint = "localhost:" + std::to_string(peer.value.port()),
                              .access_key = std::string(ruxo::testing::kAzuriteAccount),
                              .secret_key = std::string(ruxo::testing::kAzuriteKey),
                              .bucket = "container",
                              .write_timeout = 30,
                              .read_timeout = 30,
                              .provider = "azure"});
  ASSERT_TRUE(f.ok()) << f.err.message();
  RoundTrip(std::move(f.value), dir);
}

// A port on loopback that nothing listens on.
int ClosedPort() { return ruxo::testing::BindLoopbackPort().port; }

TEST(CloudFactoryPeersTest, RefusedUploadNamesTheRequestAddress) {
  TempDir dir;
  WriteFile(dir.File("staged"), Pattern(10));
  const std::string endpoint = "127.0.0.1:" + std::to_string(ClosedPort());
  auto f = NewCloudIOFactory({.endpoint = endpoint,
                              .access_key = "key",
                              .secret_key = "secret",
                              .bucket = "bucket",
                              .write_timeout = 5,
                              .read_timeout = 5});
  ASSERT_TRUE(f.ok());
  // Two attempts are allowed, and the last argument is a callback that takes seconds and returns
  // at once, so a wait handed to it costs the test no time.
  CloudioUtil util(std::move(f.value), {.num_write_attempts = 2}, nullptr, {}, endpoint,
                   [](std::chrono::seconds) {});
  Error err = util.UploadFile(dir.File("staged"), "root/dir/obj");
  const std::string url = "http://" + endpoint + "/bucket/root/dir/obj";
  EXPECT_THAT(err.message(), ::testing::StartsWith("Failed to upload object to " + endpoint + ". Reason: "));
  EXPECT_THAT(err.message(), ::testing::EndsWith(". Object Path: " + url + "\n"));
  // The address is cut from the reason, its quotation marks left empty.
  EXPECT_THAT(err.message(), ::testing::HasSubstr("\"\""));
  // Both attempts count as cloud writes, but the upload as a whole counts as a single error.
  EXPECT_EQ(util.Stats().num_cloud_writes, 2u);
  EXPECT_EQ(util.Stats().num_cloud_write_errors, 1u);
}

}  // namespace
}  // namespace ruxo::cloudio
