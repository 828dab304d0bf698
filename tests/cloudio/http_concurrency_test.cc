// One factory, and so one client with its pool of connections, shared by
// many threads at once, as a device's upload and download threads share it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "object_io_peer_fixture.h"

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

// One factory over a freshly started peer, with generous time-outs.
void HammerPeer(const testing::PeerBackend& backend) {
  TempDir dir;
  auto peer = backend.start(dir, backend.container);
  ASSERT_TRUE(peer.ok()) << peer.err.message();
  CloudSettings settings = backend.settings(peer.value);
  settings.bucket = backend.container;
  settings.write_timeout = 60;
  settings.read_timeout = 60;
  auto f = backend.factory(settings);
  ASSERT_TRUE(f.ok()) << f.err.message();
  Hammer(*f.value);
}

TEST(SharedClient, ConcurrentS3Requests) { HammerPeer(testing::S3rverBackend()); }

TEST(SharedClient, ConcurrentAzureRequests) { HammerPeer(testing::AzuriteBackend()); }

}  // namespace
}  // namespace ruxo::cloudio
