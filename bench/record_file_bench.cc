// Record file puts and gets through the record cache, block by block, next
// to the raw cost of writing the same slots with pwrite.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <random>
#include <vector>

#include "common/fileio.h"
#include "ruxo/blockrecord/record_manager.h"
#include "support/tempdir.h"

namespace ruxo::blockrecord {
namespace {

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kBlocksInRecord = 4096;
// 256 records of 4096 blocks give 1,048,576 block numbers, used from 1 up to and including this
// value.
constexpr uint64_t kSpanBlocks = 256 * kBlocksInRecord;  // 1 GiB of device

std::unique_ptr<RecordManager> OpenBenchFile(const std::string& path) {
  return std::move(RecordManager::Open(path, false, kBlockSize, kBlocksInRecord, 64, 16).value);
}

std::vector<uint64_t> Blocks(bool random, size_t n) {
  std::vector<uint64_t> out(n);
  std::mt19937_64 rng(42);
  // Adding 1 keeps block 0 out of both orders. Sequentially, i = 1,048,575 gives block 1,048,576
  // and the next i starts again at 1, so 1 << 22 entries cover the span four times.
  for (size_t i = 0; i < n; ++i) out[i] = random ? rng() % kSpanBlocks + 1 : i % kSpanBlocks + 1;
  return out;
}

Error Put(RecordManager& m, uint64_t b) {
  auto rec = m.OpenRecordForBlock(b, false);
  if (!rec.ok()) return rec.err;
  return rec.value->Put(b, {1, 2, static_cast<uint32_t>(b * kBlockSize)});
}

// Closes the manager; a failure fails the run.
void Close(benchmark::State& state, RecordManager& m) {
  if (Error err = m.Close()) state.SkipWithError(err.c_str());
}

void BM_RecordPut(benchmark::State& state) {
  testing::TempDir dir;
  auto m = OpenBenchFile(dir.File("records"));
  auto blocks = Blocks(state.range(0) != 0, 1 << 22);
  size_t i = 0;
  for (auto _ : state) {
    if (Error err = Put(*m, blocks[i])) {
      state.SkipWithError(err.c_str());
      break;
    }
    if (++i == blocks.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  Close(state, *m);
}
BENCHMARK(BM_RecordPut)->ArgName("random")->Arg(0)->Arg(1);

void BM_RecordGet(benchmark::State& state) {
  testing::TempDir dir;
  auto m = OpenBenchFile(dir.File("records"));
  for (uint64_t b = 1; b <= kSpanBlocks; ++b) {
    if (Error err = Put(*m, b)) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  auto blocks = Blocks(state.range(0) != 0, 1 << 22);
  size_t i = 0;
  for (auto _ : state) {
    auto rec = m->OpenRecordForBlock(blocks[i], true);
    benchmark::DoNotOptimize(rec.value->Get(blocks[i]));
    if (++i == blocks.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  Close(state, *m);
}
BENCHMARK(BM_RecordGet)->ArgName("random")->Arg(0)->Arg(1);

// Puts blocks [first, end), opening a record only when the run leaves one.
Error PutRun(RecordManager& m, uint64_t first, uint64_t end) {
  auto rec = m.OpenRecordForBlock(first, false);
  for (uint64_t b = first; b < end; ++b) {
    if (rec.ok() && !rec.value->FitsBlock(b)) rec = m.OpenRecordForBlock(b, false);
    if (!rec.ok()) return rec.err;
    if (Error err = rec.value->Put(b, {1, 2, static_cast<uint32_t>(b * kBlockSize)})) return err;
  }
  return {};
}

// One record opened once for a run of puts, as an object registration does.
void BM_RecordPutRun(benchmark::State& state) {
  testing::TempDir dir;
  auto m = OpenBenchFile(dir.File("records"));
  uint64_t next = 1;
  for (auto _ : state) {
    uint64_t end = next + kBlocksInRecord;
    if (Error err = PutRun(*m, next, end)) {
      state.SkipWithError(err.c_str());
      break;
    }
    next = end > kSpanBlocks ? 1 : end;
  }
  state.SetItemsProcessed(state.iterations() * kBlocksInRecord);
  Close(state, *m);
}
BENCHMARK(BM_RecordPutRun);

// Baseline: the machine writing one full slot per record's worth of blocks.
void BM_RawSlotWrite(benchmark::State& state) {
  testing::TempDir dir;
  auto fd = OpenFile(dir.File("raw"), O_RDWR | O_CREAT, 0600);
  std::vector<uint8_t> slot(kBlocksInRecord * 24 + 4, 1);
  uint64_t r = 0;
  for (auto _ : state) {
    if (PwriteFull(fd.value.get(), slot.data(), slot.size(), static_cast<off_t>(r * slot.size()))) {
      state.SkipWithError("pwrite");
      break;
    }
    r = (r + 1) % 256;
  }
  state.SetItemsProcessed(state.iterations() * kBlocksInRecord);
}
BENCHMARK(BM_RawSlotWrite);

}  // namespace
}  // namespace ruxo::blockrecord

BENCHMARK_MAIN();
