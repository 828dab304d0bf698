// Appending 4096-block object records to a binary block map file, next to
// the raw cost of appending the same number of bytes with pwrite, and
// parsing the block field back.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <vector>

#include "common/fileio.h"
#include "ruxo/blockmap/block_map.h"
#include "ruxo/blockmap/object_record_codec.h"
#include "support/tempdir.h"

namespace ruxo::blockmap {
namespace {

constexpr uint32_t kBlocksPerObject = 4096;
constexpr uint64_t kDeviceSize = uint64_t{1} << 40;
constexpr uint32_t kBlockSize = 4096;
// Start over after this many records so the file stays small.
constexpr int64_t kRecordsPerFile = 4096;

// Sequential blocks form one run; scattered blocks (every other one) form
// 4096 runs, the worst case of version 2.
ObjectInfo Record(bool scattered) {
  // Each call draws a new random id, but the benchmarks call this once per run, outside the timed
  // loop, so a run works on one unchanging record.
  ObjectInfo o;
  o.object_id = Uuid::NewRandom();
  o.total_num_blocks = o.used_num_blocks = kBlocksPerObject;
  o.object_dir = "dev7";
  o.owned = true;
  o.FillBitmap(kBlocksPerObject, 1);
  for (uint64_t i = 0; i < kBlocksPerObject; ++i) {
    // Sequential blocks are 1000 to 5095; scattered ones are 1000, 1002 and so on up to 9190, so
    // no two are adjacent and no run is longer than one block.
    o.used_blocks.push_back(scattered ? 1000 + 2 * i : 1000 + i);
  }
  return o;
}

BlockMap Header(uint8_t version) {
  return New(kDeviceSize, kBlockSize, uint64_t{kBlocksPerObject} * kBlockSize, "/r", "dev7",
             version)
      .value;
}

// Registers four cases, version 1 or 2 crossed with sequential or scattered. The order of the pair
// matters: the benchmarks read the version from range(0) and the block pattern from range(1).
void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"version", "scattered"});
  for (int v : {1, 2}) {
    for (int s : {0, 1}) b->Args({v, s});
  }
}

void BM_WriteObject(benchmark::State& state) {
  // Declared before the writer, so the writer is destroyed first and the directory outlives it.
  testing::TempDir dir;
  const BlockMap header = Header(static_cast<uint8_t>(state.range(0)));
  const ObjectInfo record = Record(state.range(1) != 0);
  auto writer = header.CreateWriter(dir.File("map.bin"));
  int64_t inFile = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // The test sees the count before the increment: after 4096 appends it is 4096, so the 4097th
    // iteration switches files.
    if (inFile++ == kRecordsPerFile) {
      state.PauseTiming();
      writer = header.CreateWriter(dir.File("map.bin"));
      // One, not zero, because the append just below already belongs to the new file.
      inFile = 1;
      state.ResumeTiming();
    }
    auto n = writer.value.WriteObject(record);
    if (!n.ok()) state.SkipWithError(n.err.c_str());
    bytes = n.value;
  }
  state.SetItemsProcessed(state.iterations());
  // The last record's size stands for all of them, since every iteration writes the same record.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["record_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteObject)->Apply(Args);

// The floor: one pwrite of an already encoded record of the same size.
void BM_RawAppend(benchmark::State& state) {
  testing::TempDir dir;
  const BlockMap header = Header(static_cast<uint8_t>(state.range(0)));
  std::vector<uint8_t> fixed, field;
  if (Error err = EncodeObjectRecord(Record(state.range(1) != 0), header.index_bytes,
                                     header.RangeBytes(), header.Version(), fixed, field)) {
    state.SkipWithError(err.c_str());
    return;
  }
  // Joining the two encoded parts before the loop lets each iteration issue one write and keeps
  // encoding out of the timing.
  std::vector<uint8_t> image(fixed);
  image.insert(image.end(), field.begin(), field.end());
  auto fd = OpenFile(dir.File("raw.bin"), O_RDWR | O_CREAT | O_TRUNC, 0644);
  off_t off = 0;
  int64_t inFile = 0;
  for (auto _ : state) {
    if (inFile++ == kRecordsPerFile) {
      state.PauseTiming();
      if (::ftruncate(fd.value.get(), 0) != 0) state.SkipWithError("ftruncate");
      // The offset must go back with the truncation; otherwise the next pwrite would land at the
      // old end and leave a hole before it.
      off = 0;
      inFile = 1;
      state.ResumeTiming();
    }
    if (PwriteFull(fd.value.get(), image.data(), image.size(), off)) state.SkipWithError("pwrite");
    off += static_cast<off_t>(image.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_RawAppend)->Apply(Args);

void BM_ParseData(benchmark::State& state) {
  const BlockMap header = Header(static_cast<uint8_t>(state.range(0)));
  std::vector<uint8_t> fixed, field;
  if (Error err = EncodeObjectRecord(Record(state.range(1) != 0), header.index_bytes,
                                     header.RangeBytes(), header.Version(), fixed, field)) {
    state.SkipWithError(err.c_str());
    return;
  }
  // The fixed part is decoded once, untimed; the loop then parses the same block field into this
  // one object again and again.
  auto parsed = DecodeObjectFixedPart(fixed, header.Version()).value;
  for (auto _ : state) {
    Error err = parsed.ParseData(field, header.index_bytes, header.RangeBytes(), header.Version());
    if (err) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(parsed.used_blocks.data());
  }
  // Items here are blocks, 4096 per iteration, whereas the two append benchmarks count records.
  state.SetItemsProcessed(state.iterations() * kBlocksPerObject);
}
BENCHMARK(BM_ParseData)->Apply(Args);

}  // namespace
}  // namespace ruxo::blockmap

BENCHMARK_MAIN();
