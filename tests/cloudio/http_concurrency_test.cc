// One factory, and so one client with its pool of connections, shared by
// many threads at once, as a device's upload and download threads share it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cloudio/azure_object_io.h"
#include "cloudio/s3_object_io.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace ruxo::cloudio {
namespace {

using ruxo::testing::TempDir;

// Each thread writes its own objects and reads ranges of them back.
void Hammer(const objectio::ObjectIOFactory& factory) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<uint8_t> data(64 * 1024 + t * 100 + r);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + t * 7 + r);
        auto h = factory.New("t" + std::to_string(t) + "/r" + std::to_string(r));
        if (!h->Write(data).ok()) {
          ++failures;
          continue;
        }
        std::vector<uint8_t> buf(4096);
        Result<int64_t> got = h->ReadPart(buf, 1000, 1000 + 4095);
        if (!got.ok() || got.value != 4096 || !std::equal(buf.begin(), buf.end(), data.begin() + 1000)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(SharedClient, ConcurrentS3Requests) {
  TempDir dir;
  auto peer = ruxo::testing::StartS3rver(dir.File("store"), {"bkt"});
  ASSERT_TRUE(peer.ok()) << peer.err.message();
  auto f = NewAWSFactory({.endpoint = peer.value.HostPort(),
                          .accessKey = "S3RVER",
                          .secretKey = "S3RVER",
                          .bucket = "bkt",
                          .write_timeout = 60,
                          .read_timeout = 60});
  Hammer(*f.value);
}

TEST(SharedClient, ConcurrentAzureRequests) {
  auto peer = ruxo::testing::StartAzurite({"cont"});
  ASSERT_TRUE(peer.ok()) << peer.err.message();
  auto f = NewAzureFactory({.endpoint = "localhost:" + std::to_string(peer.value.port()),
                            .accessKey = std::string(ruxo::testing::kAzuriteAccount),
                            .secretKey = std::string(ruxo::testing::kAzuriteKey),
                            .bucket = "cont",
                            .write_timeout = 60,
                            .read_timeout = 60});
  ASSERT_TRUE(f.ok());
  Hammer(*f.value);
}

}  // namespace
}  // namespace ruxo::cloudio
