// Chunks downloaded from a real S3 peer (s3rver) through the S3 back-end.
#include <unistd.h>

#include <gtest/gtest.h>

#include "cloudio/cloud_factory.h"
#include "download_handler_fixture.h"
#include "support/peers.h"

namespace ruxo::brevon {
namespace {

using testing::kBlockSize;
using testing::kFiller;

class DownloadHandlerS3Test : public testing::DownloadHandlerFixture {
 protected:
  void SetUp() override {
    DownloadHandlerFixture::SetUp();
    handlerRoot_ = "backups";
    auto peer = ruxo::testing::StartS3rver(dir_.File("s3"), {"bucket"});
    ASSERT_TRUE(peer.ok()) << peer.err.message();
    peer_ = std::move(peer.value);
    auto f = cloudio::NewCloudIOFactory({.endpoint = peer_.HostPort(),
                                         .access_key = std::string(ruxo::testing::kS3rverAccessKey),
                                         .secret_key = std::string(ruxo::testing::kS3rverSecretKey),
                                         .bucket = "bucket",
                                         .write_timeout = 30,
                                         .read_timeout = 30});
    ASSERT_TRUE(f.ok()) << f.err.message();
    factory_ = std::move(f.value);
  }

  std::shared_ptr<const objectio::ObjectIOFactory> Factory() override {
    if (combinedReadBytes_ < 0) return factory_;
    return std::make_shared<CombiningLimit>(factory_, combinedReadBytes_);
  }

  // An object of `blocks` blocks holding the device blocks first, first + 1, ...
  Uuid UploadRun(uint64_t first, uint64_t blocks) { return Upload(Consecutive(first, blocks)); }

  uint64_t Requests() const { return cloudio_->Stats().num_cloud_reads; }
  const ObjectCacheStats& CacheStats() { return *handler_->Stats().cache_stats.load(); }

  // Writes the object file, then stores it under the handler's object root.
  Uuid Upload(const std::vector<uint64_t>& blocks) {
    const Uuid id = PutObject(blocks);
    auto uploader = MakeCloudio(factory_);
    EXPECT_TRUE(
        uploader->UploadFile(ObjectFile(id), PathJoin({handlerRoot_, kObjectDir, id.String()}))
            .ok());
    return id;
  }

  // The store's factory with another bound on the bytes of one read, to
  // see runs cut at it; the store's own bound when negative.
  class CombiningLimit final : public objectio::ObjectIOFactory {
   public:
    CombiningLimit(std::shared_ptr<const objectio::ObjectIOFactory> store, int64_t bytes)
        : store_(std::move(store)), bytes_(bytes) {}
    std::unique_ptr<objectio::ObjectIO> New(const std::string& address) const override {
      return store_->New(address);
    }
    int64_t CombinedReadBytes() const override { return bytes_; }

   private:
    std::shared_ptr<const objectio::ObjectIOFactory> store_;
    int64_t bytes_;
  };

  ruxo::testing::PeerProcess peer_;
  std::shared_ptr<const objectio::ObjectIOFactory> factory_;
  int64_t combinedReadBytes_ = -1;
};

TEST_F(DownloadHandlerS3Test, ReadsChunksFromTheStore) {
  // Chunks of 4 blocks; the second object is cut after its fifth block, so
  // its chunk 1 ends at the object's end.
  Upload({1, 2, 3, 4, 5, 6, 7, 8});
  Upload({9, kFiller, 10, 11, 12});
  DownloadHandler& h = MakeHandler(4, 8);
  std::vector<uint8_t> data(14 * kBlockSize, 0);
  ASSERT_TRUE(h.Read(data, 1, 14).ok());
  EXPECT_EQ(data, Expected(1, 14, 0));
  // Both chunks of each object with one request.
  EXPECT_EQ(Requests(), 2u);
  EXPECT_EQ(cloudio_->Stats().num_cloud_read_errors, 0u);

  // Served from the cache the second time.
  std::vector<uint8_t> again(14 * kBlockSize, 0);
  ASSERT_TRUE(h.Read(again, 1, 14).ok());
  EXPECT_EQ(again, data);
  EXPECT_EQ(Requests(), 2u);
}

// Consecutive chunks that one plan needs come with one request per object,
// while each chunk is still its own cache entry, counted as one.
TEST_F(DownloadHandlerS3Test, ConsecutiveChunksComeWithOneRequest) {
  constexpr uint64_t kObjects = 3;
  const uint64_t perObject = testing::kObjectBlocks;
  for (uint64_t o = 0; o < kObjects; ++o) UploadRun(1 + o * perObject, perObject);
  const auto total = static_cast<uint32_t>(kObjects * perObject);
  const int64_t chunks = total / 4;
  DownloadHandler& h = MakeHandler(4, chunks);
  std::vector<uint8_t> data(size_t{total} * kBlockSize, 0);
  ASSERT_TRUE(h.Read(data, 1, total).ok());
  EXPECT_EQ(data, Expected(1, total, 0));
  EXPECT_EQ(Requests(), kObjects);
  EXPECT_EQ(cloudio_->Stats().total_cloud_read_size, uint64_t{total} * kBlockSize);
  EXPECT_EQ(CacheStats().num_first_use, chunks);
  EXPECT_EQ(CacheStats().num_hits, chunks) << "one hit per chunk's copy";

  // Again from the cache: a hit per chunk while planning and one per copy.
  ASSERT_TRUE(h.Read(data, 1, total).ok());
  EXPECT_EQ(data, Expected(1, total, 0));
  EXPECT_EQ(Requests(), kObjects);
  EXPECT_EQ(CacheStats().num_hits, 3 * chunks);
  EXPECT_EQ(CacheStats().num_reuse, 0);
}

// An announcement is one plan: its ranges' chunks run on from one range
// into the next, and on into the span after it.
TEST_F(DownloadHandlerS3Test, AnnouncedRangesShareRequests) {
  UploadRun(1, testing::kObjectBlocks);
  DownloadHandler& h = MakeHandler(4, 64);
  const uint64_t starts[] = {1, 17, 33};
  const uint32_t counts[] = {16, 16, 16};
  ASSERT_TRUE(h.ReadAhead(starts, counts).ok());
  std::vector<uint8_t> data(64 * kBlockSize, 0);
  ASSERT_TRUE(h.Read(data, 1, 64).ok());
  EXPECT_EQ(data, Expected(1, 64, 0));
  EXPECT_EQ(Requests(), 1u);
  // The 12 chunks announced and the object's last 4 after them.
  EXPECT_EQ(CacheStats().num_first_use, 16);
}

// A sequential walk announced is read one span further, within a quarter of
// the cache; an announcement of ranges apart, or of one range, is not.
TEST_F(DownloadHandlerS3Test, AnnouncedWalkIsReadOneSpanFurther) {
  UploadRun(1, testing::kObjectBlocks);
  DownloadHandler& h = MakeHandler(4, 16);  // a quarter: 16 blocks
  const uint64_t apart[] = {1, 49};
  const uint32_t eight[] = {8, 8};
  ASSERT_TRUE(h.ReadAhead(apart, eight).ok());
  EXPECT_EQ(CacheStats().num_first_use, 4) << "the announced chunks only";
  const uint64_t one[] = {9};
  const uint32_t four[] = {4};
  ASSERT_TRUE(h.ReadAhead(one, four).ok());
  EXPECT_EQ(CacheStats().num_first_use, 5) << "the announced chunk only";

  // 255 of 256 blocks announced per READ, as the plug-in does; the span is
  // 17 .. 32, and the 16 blocks after it go ahead: chunks 8 .. 11.
  const uint64_t walk[] = {17, 25};
  const uint32_t counts[] = {7, 8};
  ASSERT_TRUE(h.ReadAhead(walk, counts).ok());
  EXPECT_EQ(CacheStats().num_first_use, 5 + 4 + 4);
  std::vector<uint8_t> data(64 * kBlockSize, 0);
  ASSERT_TRUE(h.Read(data, 1, 64).ok());
  EXPECT_EQ(data, Expected(1, 64, 0));
  EXPECT_EQ(CacheStats().num_first_use, 16);
  EXPECT_EQ(cloudio_->Stats().total_cloud_read_size, 64u * kBlockSize) << "each chunk read once";
}

// Reads that walk through the device, announced by nobody, have the blocks
// ahead of the walk queued as an announcement would: twice the walk so far,
// within a quarter of the cache, on into the next object. Every chunk is
// read from the store once and what comes back is what was stored.
TEST_F(DownloadHandlerS3Test, WalkIsReadAheadIntoTheNextObject) {
  constexpr uint64_t kObjects = 3;
  const uint64_t perObject = testing::kObjectBlocks;
  for (uint64_t o = 0; o < kObjects; ++o) UploadRun(1 + o * perObject, perObject);
  // 64 chunks of 4 blocks: a quarter of the cache is 64 blocks.
  constexpr uint64_t kQuarter = 64;
  DownloadHandler& h = MakeHandler(4, 64);
  std::vector<uint8_t> data(8 * kBlockSize);
  ASSERT_TRUE(h.Read(data, 41, 8).ok());
  EXPECT_EQ(CacheStats().num_first_use, 2) << "one read shows no walk";
  ASSERT_TRUE(h.Read(data, 49, 8).ok());
  // A walk of 16 blocks: the 32 after it go ahead, 57 .. 88, 24 of them in
  // the second object.
  EXPECT_EQ(CacheStats().num_first_use, 4 + 32 / 4);
  const uint64_t total = kObjects * perObject;
  for (uint64_t block = 57; block <= total; block += 8) {
    ASSERT_TRUE(h.Read(data, block, 8).ok());
    ASSERT_EQ(data, Expected(block, 8, 0)) << "block " << block;
    // Planned in whole chunks: up to 3 blocks more.
    EXPECT_LE(CacheStats().num_first_use * 4, static_cast<int64_t>(block + 8 - 41 + kQuarter + 3))
        << "ahead of block " << block + 8 << " by more than a quarter of the cache";
  }
  h.Close();
  EXPECT_EQ(cloudio_->Stats().total_cloud_read_size, (total - 40) * kBlockSize)
      << "each chunk read once";
  EXPECT_EQ(CacheStats().num_first_use, static_cast<int64_t>((total - 40) / 4));
}

// A walk over blocks never written fetches nothing for them, and a walk
// that reaches the device's last block fetches nothing past it, though the
// index holds blocks there (a restore onto a smaller device).
TEST_F(DownloadHandlerS3Test, WalkOverHolesAndPastTheDeviceEndFetchesNothingForThem) {
  UploadRun(1, 32);
  // Blocks 33 .. 96 are holes.
  UploadRun(97, 32);
  UploadRun(129, 64);  // past the device's end
  lastBlock_ = 128;
  DownloadHandler& h = MakeHandler(4, 256);
  std::vector<uint8_t> data(8 * kBlockSize, 0);
  for (uint64_t block = 1; block <= lastBlock_; block += 8) {
    std::fill(data.begin(), data.end(), 0);
    ASSERT_TRUE(h.Read(data, block, 8).ok());
    ASSERT_EQ(data, Expected(block, 8, 0)) << "block " << block;
  }
  h.Close();
  EXPECT_EQ(cloudio_->Stats().total_cloud_read_size, 64u * kBlockSize);
  EXPECT_EQ(CacheStats().num_first_use, 64 / 4);
}

// A walk on into blocks that lie one per chunk (rewritten here and there)
// plans no more chunks ahead than blocks in order would fill, so the cached
// chunks of the read in hand are not evicted for it.
TEST_F(DownloadHandlerS3Test, ScatteredBlocksAheadEvictNoChunkOfTheRead) {
  UploadRun(1, testing::kObjectBlocks);
  uint64_t filler = kFiller;
  std::vector<uint64_t> scattered;  // blocks 65 .. 80, one per chunk
  for (uint64_t i = 0; i < testing::kObjectBlocks; ++i) {
    scattered.push_back(i % 4 == 0 ? 65 + i / 4 : filler++);
  }
  Upload(scattered);
  DownloadHandler& h = MakeHandler(4, 16);  // a quarter: 16 blocks
  std::vector<uint8_t> data(32 * kBlockSize);
  // Blocks 33 .. 64 cached, then 1 .. 32: the cache is full.
  ASSERT_TRUE(h.Read(data, 33, 32).ok());
  ASSERT_TRUE(h.Read(data, 1, 32).ok());
  // A walk now, whose 16 blocks ahead lie in 16 chunks.
  ASSERT_TRUE(h.Read(data, 33, 32).ok());
  EXPECT_EQ(data, Expected(33, 32, 0));
}

// Reads of one block and of 16 blocks at places apart, in any order, read
// only the chunks they need, whether they were announced first or not.
TEST_F(DownloadHandlerS3Test, RandomReadsStartNoReadAhead) {
  for (uint64_t o = 0; o < 4; ++o) UploadRun(1 + o * testing::kObjectBlocks, testing::kObjectBlocks);
  struct Case {
    const char* name;
    std::vector<uint64_t> starts;
    uint32_t blocks;
    bool announced;
  };
  const std::vector<uint64_t> singles = {200, 17, 130, 77, 241, 5, 160, 99, 33, 222};
  const std::vector<uint64_t> runs = {161, 17, 97, 49, 209, 1, 129, 241};
  for (const Case& c : {Case{"one block", singles, 1, false},
                        Case{"one block, announced", singles, 1, true},
                        Case{"16 blocks", runs, 16, false},
                        Case{"16 blocks, announced", runs, 16, true}}) {
    SCOPED_TRACE(c.name);
    DownloadHandler& h = MakeHandler(4, 64);
    if (c.announced) {
      const std::vector<uint32_t> counts(c.starts.size(), c.blocks);
      ASSERT_TRUE(h.ReadAhead(c.starts, counts).ok());
    }
    std::vector<uint8_t> data(size_t{c.blocks} * kBlockSize);
    for (uint64_t start : c.starts) {
      ASSERT_TRUE(h.Read(data, start, c.blocks).ok());
      ASSERT_EQ(data, Expected(start, c.blocks, 0)) << "block " << start;
    }
    h.Close();
    const auto chunks = static_cast<int64_t>(c.starts.size() * ((c.blocks + 3) / 4));
    EXPECT_EQ(CacheStats().num_first_use, chunks);
    EXPECT_EQ(cloudio_->Stats().total_cloud_read_size, static_cast<uint64_t>(chunks) * 4 * kBlockSize);
    EXPECT_LE(Requests(), c.starts.size());
  }
}

// Runs end where a chunk is cached already, where the object changes and
// at the back-end's bound on one read.
TEST_F(DownloadHandlerS3Test, RunsEndAtCachedChunksAndAtTheBound) {
  UploadRun(1, testing::kObjectBlocks);
  combinedReadBytes_ = 3 * 4 * kBlockSize;  // three chunks
  DownloadHandler& h = MakeHandler(4, 16);
  std::vector<uint8_t> data(64 * kBlockSize, 0);
  ASSERT_TRUE(h.Read(data, 9, 4).ok());  // chunk 2
  EXPECT_EQ(Requests(), 1u);
  // Chunks 0..1, then 3..15 in runs of three: 3..5, 6..8, 9..11, 12..14, 15.
  ASSERT_TRUE(h.Read(data, 1, 64).ok());
  EXPECT_EQ(data, Expected(1, 64, 0));
  EXPECT_EQ(Requests(), 1u + 1u + 5u);
  EXPECT_EQ(CacheStats().num_first_use, 16);
}

// The object ends inside a run, before blocks the index places there: the
// read of those blocks fails, after asking the store once more; the chunks
// the object holds still serve their blocks.
TEST_F(DownloadHandlerS3Test, RunReachingPastAShortenedObject) {
  // The record names twelve blocks; the stored object was cut after five.
  const Uuid id = PutObject({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  ASSERT_EQ(::truncate(ObjectFile(id).c_str(), HeaderSize() + 5 * kBlockSize), 0);
  auto uploader = MakeCloudio(factory_);
  ASSERT_TRUE(
      uploader->UploadFile(ObjectFile(id), PathJoin({handlerRoot_, kObjectDir, id.String()})).ok());
  DownloadHandler& h = MakeHandler(4, 3);
  std::vector<uint8_t> data(12 * kBlockSize, 0xEE);
  Error err = h.Read(data, 1, 12);
  EXPECT_NE(err.message().find("the object ends 4096 bytes into the 16384 bytes that must be there"),
            std::string::npos)
      << err.message();
  EXPECT_EQ(Requests(), 2u);
  EXPECT_EQ(cloudio_->Stats().num_cloud_read_errors, 1u);
  EXPECT_EQ(CacheStats().num_first_use, 3);

  std::vector<uint8_t> held(5 * kBlockSize, 0);
  ASSERT_TRUE(h.Read(held, 1, 5).ok());
  EXPECT_EQ(held, Expected(1, 5, 0));
  EXPECT_EQ(Requests(), 2u) << "served from the cached chunks";
}

// A failed read fails every chunk of its run: each entry goes back empty.
TEST_F(DownloadHandlerS3Test, FailedRunFreesEveryEntry) {
  PutObject({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});  // recorded in the index, never uploaded
  DownloadHandler& h = MakeHandler(4, 3);
  std::vector<uint8_t> data(10 * kBlockSize);
  EXPECT_FALSE(h.Read(data, 1, 10).ok());
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(cloudio_->Stats().num_cloud_read_errors, 1u);
  EXPECT_EQ(CacheStats().num_first_use, 3);
  EXPECT_EQ(CacheStats().num_add_free, 3);
}

// Reads that follow their announcements over many objects, as a restore
// does, with every download thread busy: each chunk is read from the store
// once, and what comes back is what was stored.
TEST_F(DownloadHandlerS3Test, AnnouncedSequentialReadsReadEachChunkOnce) {
  constexpr uint64_t kObjects = 6;
  const uint64_t perObject = testing::kObjectBlocks;
  for (uint64_t o = 0; o < kObjects; ++o) UploadRun(1 + o * perObject, perObject);
  const uint64_t total = kObjects * perObject;
  DownloadHandler& h = MakeHandler(2, static_cast<int64_t>(total / 2), 16);
  constexpr uint32_t kRead = 8;
  constexpr uint64_t kAhead = 4;  // reads per announcement, the first included
  std::vector<uint8_t> data(kRead * kBlockSize);
  for (uint64_t block = 1; block <= total; block += kRead) {
    if ((block - 1) / kRead % kAhead == 0) {
      std::vector<uint64_t> starts;
      std::vector<uint32_t> counts;
      for (uint64_t i = 0; i < kAhead && block + i * kRead <= total; ++i) {
        starts.push_back(block + i * kRead);
        counts.push_back(kRead);
      }
      ASSERT_TRUE(h.ReadAhead(starts, counts).ok());
    }
    ASSERT_TRUE(h.Read(data, block, kRead).ok());
    ASSERT_EQ(data, Expected(block, kRead, 0)) << "block " << block;
  }
  h.Close();  // the downloads read ahead have ended
  EXPECT_EQ(cloudio_->Stats().total_cloud_read_size, total * kBlockSize);
  EXPECT_EQ(CacheStats().num_first_use, static_cast<int64_t>(total / 2));
  // One request per announcement, the first one's reaching on into the
  // span after it: the whole first object.
  EXPECT_EQ(Requests(), total / (kRead * kAhead) - 1);
}

TEST_F(DownloadHandlerS3Test, MissingObjectFailsTheRead) {
  const Uuid id = PutObject({1, 2});  // recorded in the index, never uploaded
  DownloadHandler& h = MakeHandler(4, 8);
  std::vector<uint8_t> data(2 * kBlockSize);
  Error err = h.Read(data, 1, 2);
  EXPECT_NE(err.message().find("backups/dev1/" + id.String()), std::string::npos)
      << err.message();
  EXPECT_EQ(h.Stats().cache_stats.load()->num_add_free, 1);
}

}  // namespace
}  // namespace ruxo::brevon
