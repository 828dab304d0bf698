// The download handler's bulk reads next to what the machine does without
// it: a read that must fetch every chunk from local object files against
// pread of the same bytes, and a read (or an announcement) served from the
// object cache against a plain memcpy of the same size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "cloudio/cloudio_util.h"
#include "common/fileio.h"
#include "common/path.h"
#include "objectio/file_io.h"
#include "ruxo/blockmap/record_index.h"
#include "ruxo/blockobject/object_header.h"
#include "ruxo/driver/brevon/download_handler.h"
#include "support/tempdir.h"

namespace ruxo::brevon {
namespace {

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kObjectBlocks = 256;  // 1 MiB objects
constexpr int64_t kChunkBlocks = 32;     // the default restore chunk
constexpr int kObjects = 16;
constexpr uint32_t kReadBlocks = kObjectBlocks;  // one whole object per read

// kObjects objects of random data, indexed as consecutive device blocks, and
// a handler whose cache holds cacheChunks chunks.
struct Device {
  testing::TempDir dir;
  std::unique_ptr<blockmap::RecordIndex> index;
  std::unique_ptr<DownloadHandler> handler;
  std::vector<std::string> objectFiles;

  explicit Device(int64_t cacheChunks) {
    const std::string root = dir.File("objects");
    ::mkdir(root.c_str(), 0755);
    ::mkdir(PathJoin({root, "dev"}).c_str(), 0755);
    index = std::move(blockmap::OpenRecordIndex(dir.File("db"), dir.File("records"), false,
                                                kBlockSize, kObjectBlocks, 64, 16)
                          .value);
    const uint32_t dirPtr = index->AddObjectDir("dev").value;
    std::mt19937_64 rng(1);
    std::vector<uint8_t> data(size_t{kObjectBlocks} * kBlockSize);
    const uint32_t header = blockobject::GetHeaderSize(kObjectBlocks);
    for (int o = 0; o < kObjects; ++o) {
      const Uuid id = Uuid::NewRandom();
      std::vector<uint64_t> blocks;
      for (uint32_t i = 0; i < kObjectBlocks; ++i) blocks.push_back(1 + o * kObjectBlocks + i);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      const std::string path = PathJoin({root, "dev", id.String()});
      UniqueFd fd = std::move(OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0644).value);
      (void)blockobject::WriteHeaderToFile(fd.get(), id.String(), "dev", blocks);
      (void)PwriteFull(fd.get(), data.data(), data.size(), header);
      (void)index->PutObject(dirPtr, id, blocks, kBlockSize);
      objectFiles.push_back(path);
    }
    const std::string cacheFile = dir.File("objcache");
    UniqueFd cf = std::move(OpenFile(cacheFile, O_RDWR | O_CREAT | O_TRUNC, 0600).value);
    (void)::ftruncate(cf.get(), cacheChunks * kChunkBlocks * kBlockSize);
    handler = std::move(NewDownloadHandler(root, *index, nullptr, nullptr, cacheFile,
                                           {.num_download_threads = 16,
                                            .num_object_cache_chunks = cacheChunks,
                                            .num_object_chunk_blocks = kChunkBlocks,
                                            .num_object_blocks = kObjectBlocks,
                                            .block_size = kBlockSize})
                            .value);
    handler->SetCloudioUtil(std::make_shared<cloudio::CloudioUtil>(
        std::make_shared<objectio::FileIOFactoryType>(), cloudio::Options{},
        nullptr, nullptr, ""));
  }
  ~Device() {
    handler.reset();
    (void)index->Close();
  }
};

// Every read misses: the cache holds one object's chunks and the reads walk
// through all objects. The ReadAhead resets the block location cache, so each
// read also asks the index once per block.
void BM_ReadMissingChunks(benchmark::State& state) {
  Device dev(kObjectBlocks / kChunkBlocks);
  std::vector<uint8_t> buf(size_t{kReadBlocks} * kBlockSize);
  int o = 0;
  for (auto _ : state) {
    if (o == 0 && state.range(0) != 0) (void)dev.handler->ReadAhead({}, {});
    Error err = dev.handler->Read(buf, 1 + uint64_t(o) * kObjectBlocks, kReadBlocks);
    if (err) state.SkipWithError(err.c_str());
    o = (o + 1) % kObjects;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_ReadMissingChunks)->Arg(1)->Arg(0)->UseRealTime();

// The same bytes straight from the object files, one pread per chunk.
void BM_RawPreadChunks(benchmark::State& state) {
  Device dev(kObjectBlocks / kChunkBlocks);
  std::vector<UniqueFd> fds;
  for (const auto& f : dev.objectFiles) fds.push_back(std::move(OpenFile(f, O_RDONLY).value));
  std::vector<uint8_t> buf(size_t{kReadBlocks} * kBlockSize);
  const size_t chunk = kChunkBlocks * kBlockSize;
  const off_t header = blockobject::GetHeaderSize(kObjectBlocks);
  int o = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < buf.size(); at += chunk) {
      benchmark::DoNotOptimize(::pread(fds[o].get(), buf.data() + at, chunk, header + off_t(at)));
    }
    o = (o + 1) % kObjects;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_RawPreadChunks)->UseRealTime();

// The same preads into a shared mapping of a cache-sized file, which is where
// the handler's downloads land.
void BM_RawPreadChunksIntoMapping(benchmark::State& state) {
  Device dev(kObjectBlocks / kChunkBlocks);
  std::vector<UniqueFd> fds;
  for (const auto& f : dev.objectFiles) fds.push_back(std::move(OpenFile(f, O_RDONLY).value));
  const size_t size = size_t{kReadBlocks} * kBlockSize;
  UniqueFd cf = std::move(OpenFile(dev.dir.File("objcache"), O_RDWR).value);
  auto* map = static_cast<uint8_t*>(
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, cf.get(), 0));
  const size_t chunk = kChunkBlocks * kBlockSize;
  const off_t header = blockobject::GetHeaderSize(kObjectBlocks);
  int o = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < size; at += chunk) {
      benchmark::DoNotOptimize(::pread(fds[o].get(), map + at, chunk, header + off_t(at)));
    }
    o = (o + 1) % kObjects;
  }
  ::munmap(map, size);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_RawPreadChunksIntoMapping)->UseRealTime();

// Every chunk is cached: planning (block location cache warm) and copying.
void BM_ReadCachedChunks(benchmark::State& state) {
  Device dev(kObjectBlocks / kChunkBlocks);
  std::vector<uint8_t> buf(size_t{kReadBlocks} * kBlockSize);
  (void)dev.handler->Read(buf, 1, kReadBlocks);
  for (auto _ : state) {
    Error err = dev.handler->Read(buf, 1, kReadBlocks);
    if (err) state.SkipWithError(err.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_ReadCachedChunks);

// An announcement of four 1 MiB ranges whose chunks are all cached: the
// planning alone (the index walk after the location cache is cleared, the
// chunk lookups), which a reader pays on top of its reads.
void BM_AnnounceCachedChunks(benchmark::State& state) {
  Device dev(kObjects * kObjectBlocks / kChunkBlocks);
  std::vector<uint8_t> buf(size_t{kReadBlocks} * kBlockSize);
  for (int o = 0; o < kObjects; ++o) {
    (void)dev.handler->Read(buf, 1 + uint64_t(o) * kObjectBlocks, kReadBlocks);
  }
  int o = 0;
  for (auto _ : state) {
    std::vector<uint64_t> starts;
    std::vector<uint32_t> counts;
    for (int i = 0; i < 4; ++i) {
      starts.push_back(1 + uint64_t((o + i) % kObjects) * kObjectBlocks);
      counts.push_back(255);  // as the plug-in announces 256-block reads
    }
    Error err = dev.handler->ReadAhead(starts, counts);
    if (err) state.SkipWithError(err.c_str());
    o = (o + 4) % kObjects;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4 * int64_t(buf.size()));
}
BENCHMARK(BM_AnnounceCachedChunks);

// The copy alone.
void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(size_t{kReadBlocks} * kBlockSize, 1), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Memcpy);

}  // namespace
}  // namespace ruxo::brevon

BENCHMARK_MAIN();
