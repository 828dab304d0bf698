// Sequential 1 MiB SCSI READs of a restore device through the host, the
// plug-in and the real libruxo, side by side with the driver's own range
// reads (Driver::Pread) of a restore device over the same data and the same
// specification. Each iteration reads the whole device from a new restore
// device (a cold object cache over warm object files); only the reads are
// timed.
//
//   whole_road_bench [--benchmark_...]     needs ports 8901 and 6060 free
//   bench/whole_road.sh runs it and checks the ratio
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/road.h"
#include "ruxo/driver/brevon/driver.h"
#include "support/tempdir.h"

namespace {

using namespace ruxo;
using namespace ruxo::e2e;
using Clock = std::chrono::steady_clock;

constexpr size_t kDeviceBytes = size_t{256} << 20;
constexpr uint32_t kCommandBytes = 1 << 20;

struct Road {
  ruxo::testing::TempDir dir;
  RoadFiles files;
  ObjectStore store;
  RestClient rest;
  std::unique_ptr<tcmu::Host> host;
  std::vector<uint8_t> out = std::vector<uint8_t>(kDeviceBytes);
  int restores = 0;

  // A new restore device's name; its files of an earlier round are gone.
  std::string NextRestore() { return "restore-" + std::to_string(++restores); }
  void RemoveFiles(const std::string& name) {
    std::error_code ec;
    for (const char* ext : {".objcache", ".clone"}) {
      std::filesystem::remove(dir.File(name + ext), ec);
    }
  }
};

Road* road = nullptr;

Error SetUpRoad() {
  auto files = RoadFiles::Make(road->dir.path());
  if (!files.ok()) return files.err;
  road->files = std::move(files.value);
  road->store = road->files.LocalStore();
  auto host = LoadRoadHost(RUXO_PLUGIN_PATH, RUXO_LIBRARY_PATH, road->rest);
  if (!host.ok()) return host.err;
  road->host = std::move(host.value);
  const std::vector<uint8_t> data = RoadPattern(kDeviceBytes, 5);
  auto state = OffloadThroughHost(*road->host, road->rest, road->files, road->store,
                                  "offload-bench", data,
                                  {.command_bytes = kCommandBytes, .queue_depth = 8}, true);
  if (!state.ok()) return state.err;
  std::printf("offloaded %zu MiB into %s objects\n", kDeviceBytes >> 20,
              state.value["num_created_objects"].dump().c_str());
  return Error();
}

// The time to read the whole device through `reads` of a new restore device.
Result<double> TimeScsiReads(int depth, const tcmu::TransferOptions& reads) {
  const std::string name = road->NextRestore();
  auto dev = OpenRoadDevice(*road->host, road->rest,
                            road->files.RestoreSpec(road->store, kDeviceBytes, name), name,
                            kDeviceBytes, depth);
  if (!dev.ok()) return dev.err;
  const auto start = Clock::now();
  Error err = dev.value.scsi->ReadBuffer(0, road->out, reads);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (err) return err;
  if (Error closed = CloseRoadDevice(road->rest, dev.value)) return closed;
  if (Error deleted = road->rest.DeleteDevice(dev.value.id)) return deleted;
  road->RemoveFiles(name);
  return seconds;
}

// The time the driver of a new restore device with the same specification
// takes for the same 1 MiB range reads; with `copy_out`, each read is also
// copied into the output buffer, the one copy the plug-in makes.
Result<double> TimeDriverReads(bool copy_out) {
  const std::string name = road->NextRestore();
  auto driver = brevon::Driver::NewDriver(
      brevon::DecodeOpSpec(road->files.RestoreSpec(road->store, kDeviceBytes, name)));
  if (!driver.ok()) return driver.err;
  const auto start = Clock::now();
  for (uint64_t at = 0; at < kDeviceBytes; at += kCommandBytes) {
    Result<MallocBuffer> got = driver.value->Pread(kCommandBytes, at);
    if (!got.ok()) return got.err;
    if (got.value.size() != kCommandBytes) return Error::New("short Pread");
    if (copy_out) std::memcpy(road->out.data() + at, got.value.data(), kCommandBytes);
    benchmark::DoNotOptimize(got.value.data());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (Error err = driver.value->Close(false)) return err;
  road->RemoveFiles(name);
  return seconds;
}

// Each iteration reads the device through the driver, through the driver
// plus one copy, and through SCSI, so that a load change on the machine
// meets all alike. The time is the SCSI reads'; "ratio" is SCSI throughput
// over driver throughput, "copy_ratio" that of driver reads plus one copy.
// args: read-ahead depth, commands queued
void BM_ScsiBesideDriverReads(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const tcmu::TransferOptions reads{.command_bytes = kCommandBytes,
                                    .queue_depth = static_cast<unsigned>(state.range(1))};
  double scsi_total = 0, driver_total = 0, copy_total = 0;
  for (auto _ : state) {
    Result<double> driver = TimeDriverReads(false);
    if (!driver.ok()) return state.SkipWithError(driver.err.c_str());
    Result<double> copied = TimeDriverReads(true);
    if (!copied.ok()) return state.SkipWithError(copied.err.c_str());
    Result<double> scsi = TimeScsiReads(depth, reads);
    if (!scsi.ok()) return state.SkipWithError(scsi.err.c_str());
    state.SetIterationTime(scsi.value);
    scsi_total += scsi.value;
    driver_total += driver.value;
    copy_total += copied.value;
  }
  const double mib = static_cast<double>(state.iterations() * (kDeviceBytes >> 20));
  state.counters["scsi_MiB/s"] = mib / scsi_total;
  state.counters["driver_MiB/s"] = mib / driver_total;
  state.counters["ratio"] = driver_total / scsi_total;
  state.counters["copy_ratio"] = driver_total / copy_total;
}
BENCHMARK(BM_ScsiBesideDriverReads)->ArgNames({"depth", "qd"})
    ->Args({8, 8})->Args({1, 1})->Args({32, 32})
    ->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  road = new Road();
  if (Error err = SetUpRoad()) {
    std::fprintf(stderr, "whole_road_bench: %s\n", err.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The library's threads run until the process ends; only the files go.
  std::error_code ec;
  std::filesystem::remove_all(road->dir.path(), ec);
  return 0;
}
