// Timing of the download threads: a gate in front of the local-file back-end
// holds every object read until the test opens it, so that "queued but not
// yet downloaded" is a state the test can look at.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "download_handler_fixture.h"
#include "support/forwarding_file_io.h"

namespace ruxo::brevon {
namespace {

using namespace std::chrono_literals;
using testing::kBlockSize;

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  int passed = 0;

  void Pass() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --waiting;
    ++passed;
    cv.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Waits until n reads are held at the gate.
  void AwaitWaiting(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting >= n; });
  }
};

class GatedFileIO final : public ruxo::testing::ForwardingFileIO {
 public:
  GatedFileIO(std::string address, Gate& gate)
      : ForwardingFileIO(std::move(address)), gate_(gate) {}
  Result<int64_t> ReadPart(std::span<uint8_t> buf, int64_t s, int64_t e) override {
    gate_.Pass();
    return ForwardingFileIO::ReadPart(buf, s, e);
  }

 private:
  Gate& gate_;
};

class GatedFactory final : public objectio::ObjectIOFactory {
 public:
  explicit GatedFactory(Gate& gate) : gate_(gate) {}
  std::unique_ptr<objectio::ObjectIO> New(const std::string& address) const override {
    return std::make_unique<GatedFileIO>(address, gate_);
  }

 private:
  Gate& gate_;
};

class DownloadHandlerConcurrencyTest : public testing::DownloadHandlerFixture {
 protected:
  std::shared_ptr<const objectio::ObjectIOFactory> Factory() override {
    return std::make_shared<GatedFactory>(gate_);
  }
  // Opens the gate when a test ends early, so that the handler can close.
  void TearDown() override {
    gate_.Open();
    DownloadHandlerFixture::TearDown();
  }

  // Waits until every chunk is published (the lookups count as hits).
  static void AwaitCached(DownloadHandler& h, const std::vector<std::string>& ids) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (const std::string& id : ids) {
      while (h.objcache().GetChunkEntry(id) == nullptr) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << id << " never cached";
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  Gate gate_;
};

TEST_F(DownloadHandlerConcurrencyTest, ReadAheadQueuesWithoutWaiting) {
  const Uuid id = PutObject({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  DownloadHandler& h = MakeHandler(4, 4);
  const uint64_t starts[] = {1, 9};
  const uint32_t counts[] = {8, 4};
  auto announced = std::async(std::launch::async, [&] { return h.ReadAhead(starts, counts); });
  ASSERT_EQ(announced.wait_for(10s), std::future_status::ready)
      << "ReadAhead waited for its downloads";
  ASSERT_TRUE(announced.get().ok());
  gate_.AwaitWaiting(3);
  EXPECT_EQ(h.Stats().CacheStats.load()->NumFirstUse, 3);

  gate_.Open();
  AwaitCached(h, {id.String() + "/0", id.String() + "/1", id.String() + "/2"});
  std::vector<uint8_t> data(12 * kBlockSize);
  ASSERT_TRUE(h.Read(data, 1, 12).ok());
  EXPECT_EQ(data, Expected(1, 12, 0));
  EXPECT_EQ(gate_.passed, 3) << "the read found every announced chunk in the cache";
}

// The plug-in's announcements include the read being served, so the read
// regularly arrives while its chunks are still in flight: it waits for those
// downloads rather than fetching each chunk a second time.
TEST_F(DownloadHandlerConcurrencyTest, ReadWaitsForADownloadAlreadyInFlight) {
  const Uuid id = PutObject({1, 2, 3, 4});
  DownloadHandler& h = MakeHandler(4, 4);
  const uint64_t starts[] = {1};
  const uint32_t counts[] = {4};
  ASSERT_TRUE(h.ReadAhead(starts, counts).ok());
  gate_.AwaitWaiting(1);

  std::vector<uint8_t> data(4 * kBlockSize);
  auto read = std::async(std::launch::async, [&] { return h.Read(data, 1, 4); });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout) << "the read did not wait";
  EXPECT_EQ(gate_.waiting, 1) << "the read fetched the chunk again";
  gate_.Open();
  ASSERT_TRUE(read.get().ok());
  EXPECT_EQ(data, Expected(1, 4, 0));
  EXPECT_EQ(gate_.passed, 1);
  EXPECT_EQ(h.Stats().CacheStats.load()->NumFirstUse, 1) << "one entry for one chunk";
  AwaitCached(h, {id.String() + "/0"});
}

// With the only download thread busy, a read does not wait for it to get to
// the read's queued chunk: it fetches the chunk on its own thread, and the
// download thread skips it later.
TEST_F(DownloadHandlerConcurrencyTest, ReadFetchesAQueuedChunkItself) {
  const Uuid id = PutObject({1, 2, 3, 4, 5, 6, 7, 8});
  DownloadHandler& h = MakeHandler(4, 4, 1);
  const uint64_t starts[] = {1, 5};
  const uint32_t counts[] = {4, 4};
  ASSERT_TRUE(h.ReadAhead(starts, counts).ok());
  gate_.AwaitWaiting(1);  // the download thread holds chunk 0

  std::vector<uint8_t> data(4 * kBlockSize);
  auto read = std::async(std::launch::async, [&] { return h.Read(data, 5, 4); });
  gate_.AwaitWaiting(2);  // the reader itself reads chunk 1
  gate_.Open();
  ASSERT_TRUE(read.get().ok());
  EXPECT_EQ(data, Expected(5, 4, 0));
  AwaitCached(h, {id.String() + "/0", id.String() + "/1"});
  h.Close();
  EXPECT_EQ(gate_.passed, 2) << "a chunk was read twice";
  EXPECT_EQ(h.Stats().CacheStats.load()->NumFirstUse, 2);
}

TEST_F(DownloadHandlerConcurrencyTest, RequestNeedingMoreEntriesThanFreeFails) {
  const Uuid id = PutObject({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  DownloadHandler& h = MakeHandler(4, 2);
  Result<std::vector<DataRange>> plan = h.Download(1, 12, false);
  EXPECT_EQ(plan.err.message(), "No free cache entries are available.");
  // The downloads it queued still complete into the cache.
  gate_.Open();
  AwaitCached(h, {id.String() + "/0", id.String() + "/1"});
  EXPECT_EQ(h.Stats().CacheStats.load()->NumFirstUse, 2);
}

TEST_F(DownloadHandlerConcurrencyTest, CloseFinishesQueuedDownloads) {
  const Uuid id = PutObject({1, 2, 3, 4, 5, 6, 7, 8});
  DownloadHandler& h = MakeHandler(4, 4, 1);
  const uint64_t starts[] = {1};
  const uint32_t counts[] = {8};
  ASSERT_TRUE(h.ReadAhead(starts, counts).ok());
  gate_.AwaitWaiting(1);
  auto closed = std::async(std::launch::async, [&] { h.Close(); });
  EXPECT_EQ(closed.wait_for(20ms), std::future_status::timeout);
  gate_.Open();
  closed.get();
  EXPECT_EQ(gate_.passed, 2);
  EXPECT_NE(h.objcache().GetChunkEntry(id.String() + "/1"), nullptr);
}

}  // namespace
}  // namespace ruxo::brevon
