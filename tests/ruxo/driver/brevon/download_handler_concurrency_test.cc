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
  int allowed = 0;  // reads let through before the gate opens
  int waiting = 0;
  int passed = 0;

  void Pass() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open || allowed > 0; });
    if (!open) --allowed;
    --waiting;
    ++passed;
    cv.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Lets n more reads through.
  void Allow(int n) {
    std::lock_guard lock(mu);
    allowed += n;
    cv.notify_all();
  }
  // Waits until n reads have passed.
  void AwaitPassed(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return passed >= n; });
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

// With `combinedReadBytes`, the handler plans runs of consecutive chunks as
// for an object store, which the local-file back-end reads one part after
// the other, each part through the gate.
class GatedFactory final : public objectio::ObjectIOFactory {
 public:
  GatedFactory(Gate& gate, int64_t combinedReadBytes)
      : gate_(gate), combinedReadBytes_(combinedReadBytes) {}
  std::unique_ptr<objectio::ObjectIO> New(const std::string& address) const override {
    return std::make_unique<GatedFileIO>(address, gate_);
  }
  int64_t CombinedReadBytes() const override { return combinedReadBytes_; }

 private:
  Gate& gate_;
  int64_t combinedReadBytes_;
};

class DownloadHandlerConcurrencyTest : public testing::DownloadHandlerFixture {
 protected:
  std::shared_ptr<const objectio::ObjectIOFactory> Factory() override {
    return std::make_shared<GatedFactory>(gate_, combinedReadBytes_);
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

  uint64_t Requests() const { return cloudio_->Stats().num_cloud_reads; }

  Gate gate_;
  int64_t combinedReadBytes_ = 0;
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
  EXPECT_EQ(h.Stats().cache_stats.load()->num_first_use, 3);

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
  EXPECT_EQ(h.Stats().cache_stats.load()->num_first_use, 1) << "one entry for one chunk";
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
  EXPECT_EQ(h.Stats().cache_stats.load()->num_first_use, 2);
}

TEST_F(DownloadHandlerConcurrencyTest, RequestNeedingMoreEntriesThanFreeFails) {
  const Uuid id = PutObject({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  DownloadHandler& h = MakeHandler(4, 2);
  Result<std::vector<DataRange>> plan = h.Download(1, 12, false);
  EXPECT_EQ(plan.err.message(), "No free cache entries are available.");
  // The downloads it queued still complete into the cache.
  gate_.Open();
  AwaitCached(h, {id.String() + "/0", id.String() + "/1"});
  EXPECT_EQ(h.Stats().cache_stats.load()->num_first_use, 2);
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

// Runs of consecutive chunks: one read for several chunks, each published
// as soon as its bytes are in.
class ChunkRunConcurrencyTest : public DownloadHandlerConcurrencyTest {
 protected:
  ChunkRunConcurrencyTest() { combinedReadBytes_ = int64_t{1} << 20; }
};

// A reader waiting on a chunk in the middle of a run is woken when that
// chunk is placed, while the chunks after it are still being read.
TEST_F(ChunkRunConcurrencyTest, WaiterIsWokenWhenItsChunkIsPlaced) {
  const Uuid id = PutObject({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  DownloadHandler& h = MakeHandler(4, 4);
  const uint64_t starts[] = {1};
  const uint32_t counts[] = {12};
  ASSERT_TRUE(h.ReadAhead(starts, counts).ok());
  gate_.AwaitWaiting(1);  // a download thread holds the run at chunk 0

  std::vector<uint8_t> data(4 * kBlockSize);
  auto read = std::async(std::launch::async, [&] { return h.Read(data, 5, 4); });  // chunk 1
  gate_.Allow(1);
  gate_.AwaitPassed(1);
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout) << "chunk 1 is not read yet";
  gate_.Allow(1);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "the reader was not woken";
  ASSERT_TRUE(read.get().ok());
  EXPECT_EQ(data, Expected(5, 4, 0));
  gate_.AwaitWaiting(1);
  EXPECT_EQ(gate_.passed, 2) << "chunk 2 is still held, and the reader read nothing itself";
  EXPECT_EQ(h.objcache().GetChunkEntry(id.String() + "/2"), nullptr);

  gate_.Open();
  AwaitCached(h, {id.String() + "/0", id.String() + "/1", id.String() + "/2"});
  EXPECT_EQ(Requests(), 1u) << "one read for the three chunks";
  EXPECT_EQ(h.Stats().cache_stats.load()->num_first_use, 3);
}

// A read of chunks a run is still fetching waits for that run; it plans no
// second download of them.
TEST_F(ChunkRunConcurrencyTest, ReadSharesARunInFlight) {
  PutObject({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  DownloadHandler& h = MakeHandler(4, 8);
  const uint64_t starts[] = {1};
  const uint32_t counts[] = {16};
  ASSERT_TRUE(h.ReadAhead(starts, counts).ok());
  gate_.AwaitWaiting(1);
  std::vector<uint8_t> data(16 * kBlockSize);
  auto read = std::async(std::launch::async, [&] { return h.Read(data, 1, 16); });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout) << "the read did not wait";
  gate_.Open();
  ASSERT_TRUE(read.get().ok());
  EXPECT_EQ(data, Expected(1, 16, 0));
  h.Close();
  EXPECT_EQ(gate_.passed, 4);
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(h.Stats().cache_stats.load()->num_first_use, 4);
}

// With the only download thread busy, a reader takes a queued run and reads
// all of it itself; the download thread skips it later.
TEST_F(ChunkRunConcurrencyTest, ReaderTakesAQueuedRun) {
  const Uuid id = PutObject({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  DownloadHandler& h = MakeHandler(4, 4, 1);
  // The object's last chunk first, so that nothing lies after it.
  const uint64_t last[] = {9};
  const uint32_t four[] = {4};
  ASSERT_TRUE(h.ReadAhead(last, four).ok());
  gate_.AwaitWaiting(1);  // the download thread holds chunk 2
  const uint64_t first[] = {1};
  const uint32_t eight[] = {8};
  ASSERT_TRUE(h.ReadAhead(first, eight).ok());  // chunks 0 and 1: one run

  std::vector<uint8_t> data(4 * kBlockSize);
  auto read = std::async(std::launch::async, [&] { return h.Read(data, 5, 4); });  // chunk 1
  gate_.AwaitWaiting(2);  // the reader itself reads chunk 0, then 1
  gate_.Open();
  ASSERT_TRUE(read.get().ok());
  EXPECT_EQ(data, Expected(5, 4, 0));
  AwaitCached(h, {id.String() + "/0", id.String() + "/1", id.String() + "/2"});
  h.Close();
  EXPECT_EQ(gate_.passed, 3) << "a chunk was read twice";
  EXPECT_EQ(Requests(), 2u);
  EXPECT_EQ(h.Stats().cache_stats.load()->num_first_use, 3);
}

// Announcements and reads from the I/O caller racing many download threads
// over runs: each chunk is read once and every read gets its blocks.
TEST_F(ChunkRunConcurrencyTest, AnnouncementsAndReadsRacingRuns) {
  gate_.Open();
  constexpr uint64_t kObjects = 8;
  const uint64_t total = PutFullObjects(kObjects);
  DownloadHandler& h = MakeHandler(2, static_cast<int64_t>(total / 2), 16);
  constexpr uint32_t kRead = 6;  // not a whole number of chunks
  std::vector<uint8_t> data(kRead * kBlockSize);
  for (uint64_t block = 1; block + kRead - 1 <= total; block += kRead) {
    const uint64_t starts[] = {block, block + kRead, block + 2 * kRead};
    const uint32_t counts[] = {kRead, kRead, kRead};
    ASSERT_TRUE(h.ReadAhead(starts, counts).ok());
    ASSERT_TRUE(h.Read(data, block, kRead).ok());
    ASSERT_EQ(data, Expected(block, kRead, 0)) << "block " << block;
  }
  h.Close();
  const ObjectCacheStats& s = *h.Stats().cache_stats.load();
  EXPECT_EQ(s.num_first_use, static_cast<int64_t>(total / 2)) << "a chunk was planned twice";
  EXPECT_EQ(s.num_add_free, 0);
  EXPECT_EQ(cloudio_->Stats().total_cloud_read_size, total * kBlockSize);
  EXPECT_LT(Requests(), total / 2) << "no run held more than one chunk";
}

}  // namespace
}  // namespace ruxo::brevon
