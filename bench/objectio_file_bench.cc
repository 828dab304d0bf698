// The local-file object back-end next to the raw system calls it wraps:
// ranged reads (each one opens the file anew) against pread on a kept
// descriptor, and whole-file uploads against a read/write copy loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "common/fileio.h"
#include "objectio/file_io.h"
#include "support/tempdir.h"

namespace ruxo::objectio {
namespace {

// 67,108,864 bytes. The read benchmarks build their file at this size and Offsets divides it by
// the range, so a range must be from 1 up to this value; a larger one would make the modulus zero.
constexpr size_t kObjectSize = 64 << 20;

void MakeFile(const std::string& path, size_t size) {
  std::vector<uint8_t> data(size);
  std::mt19937_64 rng(1);
  // The seed is fixed, so each call with the same size produces the same bytes.
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  UniqueFd fd = std::move(OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644).value);
  (void)WriteFull(fd.get(), data.data(), data.size());
}

// Returns start positions for ranged reads. With a fixed seed, the same range gives the same
// sequence, so BM_FileIOReadPart and BM_RawPread visit identical offsets in identical order.
std::vector<int64_t> Offsets(size_t range) {
  std::mt19937_64 rng(7);
  std::vector<int64_t> out(4096);
  // Picks a whole slot, then scales it to bytes. A range of 131072 gives 512 slots; the last, 511,
  // starts at 66,977,792 and ends exactly at kObjectSize, so no read is cut short by the end of
  // the file.
  for (auto& o : out) o = static_cast<int64_t>(rng() % (kObjectSize / range) * range);
  return out;
}

void BM_FileIOReadPart(benchmark::State& state) {
  testing::TempDir dir;
  MakeFile(dir.File("obj"), kObjectSize);
  const auto range = static_cast<size_t>(state.range(0));
  auto obj = FileIOFactoryType().New(dir.File("obj"));
  std::vector<uint8_t> buf(range);
  auto offsets = Offsets(range);
  size_t i = 0;
  for (auto _ : state) {
    int64_t start = offsets[i++ % offsets.size()];
    // ReadPart takes an inclusive end, hence the -1: start 4096 with range 4096 asks for bytes
    // 4096 to 8191.
    benchmark::DoNotOptimize(obj->ReadPart(buf, start, start + static_cast<int64_t>(range) - 1));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * range));
}
BENCHMARK(BM_FileIOReadPart)->Arg(4096)->Arg(128 << 10);

void BM_RawPread(benchmark::State& state) {
  testing::TempDir dir;
  MakeFile(dir.File("obj"), kObjectSize);
  const auto range = static_cast<size_t>(state.range(0));
  UniqueFd fd = std::move(OpenFile(dir.File("obj"), O_RDONLY).value);
  std::vector<uint8_t> buf(range);
  auto offsets = Offsets(range);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::pread(fd.get(), buf.data(), range, offsets[i++ % offsets.size()]));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * range));
}
BENCHMARK(BM_RawPread)->Arg(4096)->Arg(128 << 10);

void BM_FileIOFWrite(benchmark::State& state) {
  testing::TempDir dir;
  const auto size = static_cast<size_t>(state.range(0));
  MakeFile(dir.File("staged"), size);
  auto obj = FileIOFactoryType().New(dir.File("obj"));
  for (auto _ : state) benchmark::DoNotOptimize(obj->FWrite(dir.File("staged")));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FileIOFWrite)->Arg(16 << 20);

void BM_RawCopyLoop(benchmark::State& state) {
  testing::TempDir dir;
  const auto size = static_cast<size_t>(state.range(0));
  MakeFile(dir.File("staged"), size);
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    UniqueFd in = std::move(OpenFile(dir.File("staged"), O_RDONLY).value);
    // Both descriptors are opened and closed inside the timed loop, and O_TRUNC empties the target
    // so that every pass writes the file from its start.
    UniqueFd out = std::move(OpenFile(dir.File("obj"), O_RDWR | O_CREAT | O_TRUNC, 0666).value);
    // Only the n bytes just read are written, which keeps a short last chunk correct. Zero at end
    // of file stops the loop, as does -1, so n has to be signed.
    for (ssize_t n; (n = ::read(in.get(), buf.data(), buf.size())) > 0;) {
      (void)WriteFull(out.get(), buf.data(), static_cast<size_t>(n));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RawCopyLoop)->Arg(16 << 20);

}  // namespace
}  // namespace ruxo::objectio

BENCHMARK_MAIN();
