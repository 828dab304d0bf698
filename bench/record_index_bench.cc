// Record index lookups on warm caches and object registrations, next to the
// raw cost of one synchronised write (what each registration's commit pays).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <vector>

#include "common/fileio.h"
#include "ruxo/blockmap/record_index.h"
#include "support/tempdir.h"

namespace ruxo::blockmap {
namespace {

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kBlocksPerObject = 4096;
// 64 objects of 4096 blocks make 262144 blocks, 1 GiB of device at 4 KiB a block.
constexpr int kObjects = 64;

// Members depend on their order: the directory must exist before the index opens files in it, and
// the index before it can register the object directory. Destruction runs the other way, so the
// index goes before its directory.
struct BenchIndex {
  testing::TempDir dir;
  std::unique_ptr<RecordIndex> index =
      std::move(OpenRecordIndex(dir.File("db"), dir.File("records"), false, kBlockSize,
                                kBlocksPerObject, 64, 16)
                    .value);
  uint32_t objectDir = index->AddObjectDir("objects/dev1").value;
  uint64_t nextBlock = 1;

  // Registers one object under a fresh UUID over the next 4096 block numbers: 1 to 4096 on the
  // first call, 4097 to 8192 on the second. The numbers advance even when the registration fails.
  Error PutObject() {
    std::vector<uint64_t> blocks(kBlocksPerObject);
    for (auto& b : blocks) b = nextBlock++;
    return index->PutObject(objectDir, Uuid::NewRandom(), blocks, kBlockSize);
  }
};

// Closes the index; a failure fails the run.
void Close(benchmark::State& state, RecordIndex& index) {
  if (Error err = index.Close()) state.SkipWithError(err.c_str());
}

void BM_IndexGetWarm(benchmark::State& state) {
  BenchIndex bench;
  for (int o = 0; o < kObjects; ++o) {
    if (Error err = bench.PutObject()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  // nextBlock is one past the last block registered, so after 64 objects it is 262145 and the span
  // 262144. Lookups stay within 1 to span, all of them registered.
  uint64_t span = bench.nextBlock - 1;
  // Drawn ahead so that the generator's cost stays out of the timed loop. In sequential order the
  // 1048576 entries are four passes over the span.
  std::vector<uint64_t> blocks(1 << 20);
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i] = state.range(0) != 0 ? rng() % span + 1 : i % span + 1;
  }
  // Looks up exactly the blocks the timed loop will, and checks their errors here because that
  // loop does not.
  for (uint64_t b : blocks) {  // warm the pointer caches
    if (Error err = bench.index->Get(b).err) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench.index->Get(blocks[i]));
    if (++i == blocks.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  Close(state, *bench.index);
}
BENCHMARK(BM_IndexGetWarm)->ArgName("random")->Arg(0)->Arg(1);

void BM_IndexPutObject(benchmark::State& state) {
  BenchIndex bench;
  for (auto _ : state) {
    if (Error err = bench.PutObject()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Items count whole objects; this rate counts their blocks, 4096 for each.
  state.counters["blocks_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlocksPerObject, benchmark::Counter::kIsRate);
  Close(state, *bench.index);
}
BENCHMARK(BM_IndexPutObject)->Unit(benchmark::kMicrosecond);

// Four threads registering at once share commits.
void BM_IndexPutObjectFourThreads(benchmark::State& state) {
  static BenchIndex* shared = nullptr;
  // Threads wait for each other on entering the timed loop, so the others read the pointer only
  // after it is set.
  if (state.thread_index() == 0) shared = new BenchIndex;
  // Each thread owns its own block range so that puts do not overlap.
  for (auto _ : state) {
    std::vector<uint64_t> blocks(kBlocksPerObject);
    // Claimed atomically for each registration, and kept from one run of the function to the next,
    // so a later run starts at higher block numbers on its new index.
    static std::atomic<uint64_t> next{1};
    uint64_t first = next.fetch_add(kBlocksPerObject);
    for (uint32_t j = 0; j < kBlocksPerObject; ++j) blocks[j] = first + j;
    if (Error err =
            shared->index->PutObject(shared->objectDir, Uuid::NewRandom(), blocks, kBlockSize)) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    Close(state, *shared->index);
    delete shared;
  }
}
// Rates go by wall time, since waiting on a commit uses little CPU time.
BENCHMARK(BM_IndexPutObjectFourThreads)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: one 4 KiB write made durable, as a store commit must.
void BM_RawSyncedWrite(benchmark::State& state) {
  testing::TempDir dir;
  auto fd = OpenFile(dir.File("raw"), O_RDWR | O_CREAT, 0600);
  std::vector<uint8_t> page(4096, 1);
  for (auto _ : state) {
    // Rewrites the same page, so the file grows only on the first pass; the sync is skipped if the
    // write fails.
    if (PwriteFull(fd.value.get(), page.data(), page.size(), 0) || ::fdatasync(fd.value.get()) != 0) {
      state.SkipWithError("synced write");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSyncedWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ruxo::blockmap

BENCHMARK_MAIN();
