// The block map utility's read side: a binary block map file read record by
// record through the local-file back-end, and indexed into a fresh record
// index, next to the raw cost of reading the same file with 1 MiB preads.
// The file sits in the page cache throughout, so the figures are the
// utility's own work, not the disk's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/logger.h"
#include "objectio/file_io.h"
#include "ruxo/blockmap/record_index.h"
#include "ruxo/mapops/block_map_reader.h"
#include "ruxo/mapops/generate_test_block_map.h"
#include "ruxo/mapops/index_block_map.h"
#include "support/tempdir.h"

namespace ruxo::blockmap {
namespace {

constexpr uint32_t kObjects = 512;
constexpr uint32_t kBlocksPerObject = 4096;
constexpr uint64_t kCacheSize = 1 << 20;
constexpr uint32_t kBlockSize = 4096;

// One generated map per version for the whole run. Version 1 lists every
// block (16 KiB per record); version 2 holds each object as one run.
struct MapFile {
  testing::TempDir dir;
  std::string path;
  int64_t size = 0;

  explicit MapFile(uint8_t version, bool deduped) : path(dir.File("map.bin")) {
    auto made = GenerateTestBlockmap(path, kObjects, kBlocksPerObject, 0, version, deduped);
    if (!made.ok()) std::fprintf(stderr, "generating the map: %s\n", made.err.c_str());
    Result<UniqueFd> f = OpenFile(path, O_RDONLY, 0);
    if (f.ok()) size = ::lseek(f.value.get(), 0, SEEK_END);
  }
};

MapFile& Map(int64_t version, bool deduped = false) {
  static MapFile v1(1, false), v2(2, false), v1Deduped(1, true);
  if (deduped) return v1Deduped;
  return version == 1 ? v1 : v2;
}

void BM_RawPread(benchmark::State& state) {
  MapFile& map = Map(state.range(0));
  Result<UniqueFd> f = OpenFile(map.path, O_RDONLY, 0);
  std::vector<uint8_t> buf(kCacheSize);
  for (auto _ : state) {
    for (int64_t off = 0; off < map.size; off += static_cast<int64_t>(buf.size())) {
      benchmark::DoNotOptimize(PreadFull(f.value.get(), buf.data(), buf.size(), off));
    }
  }
  state.SetBytesProcessed(state.iterations() * map.size);
}
BENCHMARK(BM_RawPread)->ArgName("version")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ReadObject(benchmark::State& state) {
  MapFile& map = Map(state.range(0));
  int64_t blocks = 0;
  for (auto _ : state) {
    objectio::FileIO file(map.path);
    Result<BlockMapReader> reader = NewReader(file, kCacheSize);
    if (!reader.ok()) {
      state.SkipWithError(reader.err.c_str());
      return;
    }
    for (;;) {
      Result<ObjectInfo> o = reader.value.ReadObject();
      if (!o.ok()) break;
      blocks += static_cast<int64_t>(o.value.used_blocks.size());
    }
  }
  state.SetBytesProcessed(state.iterations() * map.size);
  state.SetItemsProcessed(blocks);
}
BENCHMARK(BM_ReadObject)->ArgName("version")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A map marked deduped is indexed by several threads; the others by one.
void BM_IndexBlockMap(benchmark::State& state) {
  const auto threads = static_cast<uint64_t>(state.range(0));
  MapFile& map = Map(1, threads > 1);
  UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  LineLogger logger(devnull.get(), false);
  testing::TempDir dir;
  const std::string db = dir.File("index.db");
  const std::string records = dir.File("records");
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(db.c_str());
    ::unlink(records.c_str());
    auto index = OpenRecordIndex(db, records, false, kBlockSize, 4096, 64, 16);
    if (!index.ok()) {
      state.SkipWithError(index.err.c_str());
      return;
    }
    objectio::FileIO file(map.path);
    state.ResumeTiming();
    Error err = IndexBlockMap(*index.value, file, kCacheSize, threads, logger);
    // Closing writes the cached records: part of what an index build costs.
    Error closed = index.value->Close();
    if (err || closed) {
      state.SkipWithError(err ? err.c_str() : closed.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kObjects} * kBlocksPerObject);
}
BENCHMARK(BM_IndexBlockMap)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace ruxo::blockmap

BENCHMARK_MAIN();
