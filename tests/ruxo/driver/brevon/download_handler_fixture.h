// A device's worth of real pieces for the download handler tests: a record
// index, object files in a local object directory (read through the
// local-file back-end), and an object cache file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloudio/cloudio_util.h"
#include "common/bigendian.h"
#include "common/fileio.h"
#include "common/path.h"
#include "objectio/file_io.h"
#include "ruxo/blockmap/record_index.h"
#include "ruxo/blockobject/object_header.h"
#include "ruxo/driver/brevon/download_handler.h"
#include "support/tempdir.h"

namespace ruxo::brevon::testing {

inline constexpr uint32_t kBlockSize = 4096;
inline constexpr uint32_t kObjectBlocks = 64;
// A block number placed in an object only to leave a gap between others.
inline constexpr uint64_t kFiller = 100000;

// The content of device block `blocknum`: its number, big-endian, then its
// low byte repeated.
inline std::vector<uint8_t> BlockBytes(uint64_t blocknum) {
  std::vector<uint8_t> b(kBlockSize, static_cast<uint8_t>(blocknum));
  be::PutU64(b.data(), blocknum);
  return b;
}

class DownloadHandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(objectRoot_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(PathJoin({objectRoot_, kObjectDir}).c_str(), 0755), 0);
    auto index = blockmap::OpenRecordIndex(dir_.File("index.db"), dir_.File("records"), false,
                                           kBlockSize, kObjectBlocks, 16, 4);
    ASSERT_TRUE(index.ok()) << index.err.message();
    index_ = std::move(index.value);
    auto ptr = index_->AddObjectDir(kObjectDir);
    ASSERT_TRUE(ptr.ok()) << ptr.err.message();
    dirPointer_ = ptr.value;
  }

  void TearDown() override {
    handler_.reset();
    if (index_) {
      EXPECT_TRUE(index_->Close().ok());
    }
  }

  // Writes an object file holding `blocks` in position order (cut to its
  // blocks, as a partly filled object is) and records it in the index.
  Uuid PutObject(const std::vector<uint64_t>& blocks) {
    const Uuid id = Uuid::NewRandom();
    const std::string path = ObjectFile(id);
    Result<UniqueFd> f = OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_TRUE(f.ok()) << f.err.message();
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_TRUE(PwriteFull(f.value.get(), BlockBytes(blocks[i]).data(), kBlockSize,
                             HeaderSize() + i * kBlockSize)
                      .ok());
    }
    EXPECT_TRUE(blockobject::WriteHeaderToFile(f.value.get(), id.String(), kObjectDir, blocks).ok());
    EXPECT_TRUE(index_->PutObject(dirPointer_, id, blocks, kBlockSize).ok());
    return id;
  }

  // The device blocks first, first + 1, ... count of them.
  static std::vector<uint64_t> Consecutive(uint64_t first, uint64_t count) {
    std::vector<uint64_t> blocks(count);
    for (uint64_t i = 0; i < count; ++i) blocks[i] = first + i;
    return blocks;
  }
  // `objects` full objects holding the device blocks 1, 2, ... in order;
  // the number of blocks.
  uint64_t PutFullObjects(uint64_t objects) {
    for (uint64_t o = 0; o < objects; ++o) PutObject(Consecutive(1 + o * kObjectBlocks, kObjectBlocks));
    return objects * kObjectBlocks;
  }

  std::string ObjectFile(const Uuid& id) const {
    return PathJoin({objectRoot_, kObjectDir, id.String()});
  }
  static int64_t HeaderSize() { return blockobject::GetHeaderSize(kObjectBlocks); }

  // A fresh handler with its own cache file of cacheChunks chunks.
  DownloadHandler& MakeHandler(int64_t chunkBlocks, int64_t cacheChunks, int64_t threads = 4) {
    handler_.reset();
    const std::string cacheFile = dir_.File("objcache" + std::to_string(++caches_));
    Result<UniqueFd> f = OpenFile(cacheFile, O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(::ftruncate(f.value.get(), cacheChunks * chunkBlocks * kBlockSize), 0);
    DownloadHandlerOptions options = Options(chunkBlocks, cacheChunks, threads);
    options.last_block = lastBlock_;
    auto h = NewDownloadHandler(handlerRoot_, *index_, nullptr, logger_.get(), cacheFile, options);
    EXPECT_TRUE(h.ok()) << h.err.message();
    handler_ = std::move(h.value);
    cloudio_ = MakeCloudio(Factory());
    handler_->SetCloudioUtil(cloudio_);
    return *handler_;
  }

  static DownloadHandlerOptions Options(int64_t chunkBlocks, int64_t cacheChunks,
                                        int64_t threads) {
    return {.num_download_threads = threads,
            .num_object_cache_chunks = cacheChunks,
            .num_object_chunk_blocks = chunkBlocks,
            .num_object_blocks = kObjectBlocks,
            .block_size = kBlockSize};
  }

  // One attempt, no pause: a failed read fails at once.
  static std::shared_ptr<cloudio::CloudioUtil> MakeCloudio(
      std::shared_ptr<const objectio::ObjectIOFactory> factory) {
    return std::make_shared<cloudio::CloudioUtil>(
        std::move(factory),
        cloudio::Options{.num_read_attempts = 1, .read_retry_interval_secs = 0},
        nullptr, nullptr, "");
  }

  // The back-end the handler's reads go through; the local-file one here.
  virtual std::shared_ptr<const objectio::ObjectIOFactory> Factory() {
    return std::make_shared<objectio::FileIOFactoryType>();
  }

  // The bytes Read must produce for [start, start + count): stored blocks
  // with their content, the others as `absentFill`.
  std::vector<uint8_t> Expected(uint64_t start, uint32_t count, uint8_t absentFill) {
    std::vector<uint8_t> out;
    for (uint64_t b = start; b < start + count; ++b) {
      Lookup<blockmap::BlockLocation> loc = index_->Get(b);
      std::vector<uint8_t> bytes =
          loc.found ? BlockBytes(b) : std::vector<uint8_t>(kBlockSize, absentFill);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
  }

  static constexpr const char* kObjectDir = "dev1";
  ruxo::testing::TempDir dir_;
  // Where PutObject writes object files, and the object root the handler
  // names objects under (the same unless the objects go to a store).
  std::string objectRoot_ = dir_.File("objects");
  std::string handlerRoot_ = objectRoot_;
  std::unique_ptr<LineLogger> logger_ = std::move(
      LineLogger::OpenFile(dir_.File("device.log"), 0600, true).value);
  std::unique_ptr<blockmap::RecordIndex> index_;
  uint32_t dirPointer_ = 0;
  std::shared_ptr<cloudio::CloudioUtil> cloudio_;
  std::unique_ptr<DownloadHandler> handler_;
  // The device's last block for the next MakeHandler (0: not known).
  uint64_t lastBlock_ = 0;
  int caches_ = 0;
};

}  // namespace ruxo::brevon::testing
