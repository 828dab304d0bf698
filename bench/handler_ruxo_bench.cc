// Sequential 1 MiB SCSI READs through the host and the handler plug-in,
// over the in-memory stand-in of libruxo, side by side with the same reads
// made straight through GoPread2 and with a plain memory copy: what the
// command ring, the look-ahead and the per-iovec path add.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "device/tcmuruxo/ruxo_entry.h"
#include "handler_ruxo/recording_ruxo.h"
#include "tcmu/tcmu_host.h"

namespace {

using namespace ruxo::tcmu;

constexpr int64_t kId = 42;
constexpr size_t kDeviceBytes = 256 << 20;
constexpr size_t kCommandBytes = 1 << 20;

struct Fixture {
  std::unique_ptr<Host> host;
  std::unique_ptr<Device> dev;
  std::vector<uint8_t> out = std::vector<uint8_t>(kDeviceBytes);

  Fixture() {
    ruxo::standin::SetRecordCalls(false);
    ruxo::standin::RegisterDevice(kId, kDeviceBytes);
    auto loaded = Host::Load(RUXO_PLUGIN_PATH, RUXO_STANDIN_PATH);
    if (!loaded.ok()) std::abort();
    host = std::move(loaded.value);
    dev = host->CreateDevice({.name = "bench", .cfgstring = "ruxo/x@42@y@32", .size = kDeviceBytes});
    std::vector<uint8_t> data(kDeviceBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    if (!dev->is_open() || dev->WriteBuffer(0, data, {.queue_depth = 8})) std::abort();
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ScsiReadThroughPlugin(benchmark::State& state) {
  Fixture& f = F();
  TransferOptions options{.command_bytes = kCommandBytes,
                          .iov_entry_bytes = static_cast<size_t>(state.range(1)) << 10,
                          .queue_depth = static_cast<unsigned>(state.range(0))};
  for (auto _ : state) {
    if (f.dev->ReadBuffer(0, f.out, options)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(f.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDeviceBytes));
}
// queue depth, iovec entry KiB (0: one entry per command)
BENCHMARK(BM_ScsiReadThroughPlugin)->Args({1, 0})->Args({8, 0})->Args({32, 0})->Args({8, 64})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The library's own reads of the same data, as the plug-in calls them.
void BM_GoPread2Direct(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    for (size_t at = 0; at < kDeviceBytes; at += kCommandBytes) {
      GoPread2_return r = GoPread2(kId, 0, kCommandBytes, static_cast<GoInt64>(at));
      if (r.r1 != static_cast<GoInt64>(kCommandBytes)) state.SkipWithError("read failed");
      std::memcpy(f.out.data() + at, r.r0, kCommandBytes);
      std::free(r.r0);
    }
    benchmark::DoNotOptimize(f.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDeviceBytes));
}
BENCHMARK(BM_GoPread2Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

// The machine: one memory copy of the device's size.
void BM_MemoryCopy(benchmark::State& state) {
  Fixture& f = F();
  std::vector<uint8_t> src(kDeviceBytes, 1);
  for (auto _ : state) {
    std::memcpy(f.out.data(), src.data(), kDeviceBytes);
    benchmark::DoNotOptimize(f.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDeviceBytes));
}
BENCHMARK(BM_MemoryCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
