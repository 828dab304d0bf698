// One phase of the whole road against an S3 store per process: SCSI commands
// through the host and the plug-in over the real libruxo, devices made over
// its REST API with default options. bench/s3_side_by_side.py runs the
// phases beside s3backer and `aws s3 cp` on the same store.
//
//   s3_road_bench pattern FILE MIB
//       writes the MIB MiB every phase uses to FILE (for the other tools)
//   s3_road_bench offload DIR ENDPOINT BUCKET MIB
//       a base offload of the pattern through 1 MiB WRITEs, 16 queued,
//       until the device's close returns (every object is stored)
//   s3_road_bench restore DIR ENDPOINT BUCKET MIB
//       a restore device over DIR's offloads read through 1 MiB READs, 16
//       queued and announced 16 deep; checked after the clock stops
//   s3_road_bench randread DIR ENDPOINT BUCKET MIB KIB COUNT
//       a restore device over DIR's offloads read through COUNT READs of
//       KIB KiB at random aligned places, 16 queued and announced 16 deep;
//       checked after the clock stops
//   s3_road_bench randwrite DIR ENDPOINT BUCKET MIB COUNT
//       COUNT 4 KiB WRITEs at random blocks, 16 queued, onto an incremental
//       offload, until its close returns
// DIR holds the record index and the device files from phase to phase;
// ENDPOINT is "http://127.0.0.1:PORT"; the store's keys come from
// S3_ROAD_ACCESS_KEY and S3_ROAD_SECRET_KEY, "S3RVER" (s3rver's) for those
// not set.
// Prints: "ours PHASE BYTES SECONDS CPU_SECONDS GETS GET_SECONDS" (CPU of the
// whole process; the object-store reads and their summed time, so that
// GET_SECONDS / SECONDS is the number of GETs in flight on average).
// The host library it is linked with decides whether the plug-in looks
// ahead: s3_road_bench_stock has only what tcmu-runner 1.5.4 exports.
// Needs ports 8901 and 6060 free (bench/s3_side_by_side.py runs it in a
// network namespace of its own).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "e2e/road.h"

namespace {

using namespace ruxo;
using namespace ruxo::e2e;

constexpr size_t kCommandBytes = 1 << 20;
constexpr unsigned kQueueDepth = 16;
constexpr int kReadAheadDepth = 16;
constexpr uint32_t kPatternSeed = 11;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "s3_road_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.message());
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Wall and CPU time of one phase.
class Clock {
 public:
  struct Reading {
    double wall = 0;
    double cpu = 0;
  };
  Clock() : wall_(std::chrono::steady_clock::now()), cpu_(CpuSeconds()) {}
  // The time so far; what comes after it (reading the status) is not timed.
  Reading Stop() const {
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(),
            CpuSeconds() - cpu_};
  }
  void Report(const char* phase, uint64_t bytes) const { Print(phase, bytes, Stop(), 0, 0); }
  static void Print(const char* phase, uint64_t bytes, Reading r, uint64_t gets, double getSecs) {
    std::printf("ours %s %llu %.3f %.3f %llu %.3f\n", phase, static_cast<unsigned long long>(bytes),
                r.wall, r.cpu, static_cast<unsigned long long>(gets), getSecs);
  }

 private:
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

std::string KeyFromEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "S3RVER";
}

// The road's specification with default options but for those that have
// none, as a device made by hand would have.
std::string WithDefaultOptions(const std::string& spec) {
  nlohmann::json j = nlohmann::json::parse(spec);
  j["options"] = {{"blocksize_bytes", kRoadBlockSize},
                  {"offload_chunk_size", 32},
                  {"offload_cache_blocks", 8192}};
  return j.dump();
}

struct Road {
  explicit Road(const std::string& dir, const std::string& endpoint, const std::string& bucket) {
    auto made = RoadFiles::Make(dir);
    Check(made.err, "laying out the road");
    files = std::move(made.value);
    store = S3Store(endpoint, bucket, KeyFromEnv("S3_ROAD_ACCESS_KEY"), KeyFromEnv("S3_ROAD_SECRET_KEY"));
    auto loaded = LoadRoadHost(RUXO_PLUGIN_PATH, RUXO_LIBRARY_PATH, rest);
    Check(loaded.err, "loading the host");
    host = std::move(loaded.value);
  }

  RoadDevice Open(const std::string& spec, const std::string& name, uint64_t size, int depth) {
    Result<RoadDevice> dev = OpenRoadDevice(*host, rest, WithDefaultOptions(spec), name, size, depth);
    Check(dev.err, "opening the device");
    return std::move(dev.value);
  }

  RoadFiles files;
  ObjectStore store;
  RestClient rest;
  std::unique_ptr<tcmu::Host> host;
};

// A device makes its own files anew (a phase may run again in DIR).
void RemoveDeviceFiles(const Road& road, const std::string& name) {
  for (const char* ext : {".objcache", ".clone", ".bmap"}) {
    std::error_code ec;
    std::filesystem::remove(road.files.dir() + "/" + name + ext, ec);
  }
}

void Offload(Road& road, const std::vector<uint8_t>& data) {
  const Clock clock;
  RoadDevice dev =
      road.Open(road.files.OffloadSpec(road.store, data.size(), "offload", true), "offload",
                data.size(), 1);
  Check(dev.scsi->WriteBuffer(0, data, {.command_bytes = kCommandBytes, .queue_depth = kQueueDepth}),
        "writing");
  Check(dev.scsi->Flush(), "flushing");
  Check(CloseRoadDevice(road.rest, dev), "closing");
  clock.Report("offload", data.size());
}

// What the store was asked for a device; gone after its close.
struct StoreReads {
  uint64_t gets = 0;
  double secs = 0;
};

StoreReads ReadsOf(Road& road, const RoadDevice& dev, const char* phase) {
  Result<nlohmann::json> state = road.rest.CacheState(dev.id);
  Check(state.err, "reading the device's state");
  const nlohmann::json& cloud = state.value["stats"]["cloud_stats"];
  std::fprintf(stderr, "%s: cloud_stats %s restore_stats %s\n", phase, cloud.dump().c_str(),
               state.value["stats"]["restore_stats"].dump().c_str());
  return {cloud["num_cloud_reads"].get<uint64_t>(),
          static_cast<double>(cloud["total_cloud_read_time_ns"].get<uint64_t>()) / 1e9};
}

void Restore(Road& road, const std::vector<uint8_t>& want) {
  std::vector<uint8_t> out(want.size());
  RemoveDeviceFiles(road, "restore");
  const Clock clock;
  RoadDevice dev = road.Open(road.files.RestoreSpec(road.store, want.size(), "restore"), "restore",
                             want.size(), kReadAheadDepth);
  Check(dev.scsi->ReadBuffer(0, out, {.command_bytes = kCommandBytes, .queue_depth = kQueueDepth}),
        "reading");
  const Clock::Reading took = clock.Stop();
  const StoreReads reads = ReadsOf(road, dev, "restore");
  Clock::Print("restore", want.size(), took, reads.gets, reads.secs);
  Check(CloseRoadDevice(road.rest, dev), "closing");
  if (out != want) Die("the restore read back other data than was offloaded");
}

// COUNT reads of `bytes` at random places aligned to their size.
void RandomReads(Road& road, const std::vector<uint8_t>& want, size_t bytes, uint64_t count) {
  const uint64_t places = want.size() / bytes;
  if (places == 0 || bytes % kRoadBlockSize != 0) Die("reads that do not fit the device");
  std::mt19937_64 rng(5);
  std::vector<uint64_t> at(count);
  for (uint64_t& a : at) a = rng() % places;
  std::vector<uint8_t> out(count * bytes);
  const auto blocks = static_cast<uint32_t>(bytes / kRoadBlockSize);
  RemoveDeviceFiles(road, "randread");
  const Clock clock;
  RoadDevice dev = road.Open(road.files.RestoreSpec(road.store, want.size(), "randread"),
                             "randread", want.size(), kReadAheadDepth);
  for (uint64_t i = 0; i < count;) {
    for (unsigned q = 0; q < kQueueDepth && i < count; ++q, ++i) {
      Check(dev.scsi->QueueRead(at[i] * blocks, blocks, std::span(out).subspan(i * bytes, bytes)).err,
            "queueing a read");
    }
    for (const tcmu::Completion& c : dev.scsi->Run()) {
      if (c.status != 0) Die("a READ completed with status " + std::to_string(c.status));
    }
  }
  const Clock::Reading took = clock.Stop();
  const StoreReads reads = ReadsOf(road, dev, "randread");
  Clock::Print("randread", count * bytes, took, reads.gets, reads.secs);
  Check(CloseRoadDevice(road.rest, dev), "closing");
  uint64_t wrong = 0;
  for (uint64_t i = 0; i < count; ++i) {
    wrong += std::memcmp(out.data() + i * bytes, want.data() + at[i] * bytes, bytes) != 0;
  }
  if (wrong != 0) Die(std::to_string(wrong) + " random reads read other data than was offloaded");
}

void RandomWrites(Road& road, uint64_t size, uint64_t count) {
  const std::vector<uint8_t> data = RoadPattern(count * kRoadBlockSize, kPatternSeed + 1);
  std::mt19937_64 rng(3);
  const uint64_t blocks = size / kRoadBlockSize;
  RemoveDeviceFiles(road, "randwrite");
  const Clock clock;
  RoadDevice dev =
      road.Open(road.files.OffloadSpec(road.store, size, "randwrite", false), "randwrite", size, 1);
  for (uint64_t i = 0; i < count;) {
    for (unsigned q = 0; q < kQueueDepth && i < count; ++q, ++i) {
      const std::span<const uint8_t> block(data.data() + i * kRoadBlockSize, kRoadBlockSize);
      Check(dev.scsi->QueueWrite(rng() % blocks, 1, block).err, "queueing a write");
    }
    for (const tcmu::Completion& c : dev.scsi->Run()) {
      if (c.status != 0) Die("a WRITE completed with status " + std::to_string(c.status));
    }
  }
  Check(dev.scsi->Flush(), "flushing");
  Check(CloseRoadDevice(road.rest, dev), "closing");
  clock.Report("randwrite", count * kRoadBlockSize);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string phase = argc > 1 ? argv[1] : "";
  if (phase == "pattern" && argc == 4) {
    const std::vector<uint8_t> data = RoadPattern(std::stoull(argv[3]) << 20, kPatternSeed);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return out ? 0 : 1;
  }
  if (argc < 6 || (phase == "randwrite" && argc < 7) || (phase == "randread" && argc < 8)) {
    std::fprintf(stderr,
                 "usage: %s pattern FILE MIB | offload|restore DIR ENDPOINT BUCKET MIB | "
                 "randwrite DIR ENDPOINT BUCKET MIB COUNT | randread DIR ENDPOINT BUCKET MIB KIB "
                 "COUNT\n",
                 argv[0]);
    return 2;
  }
  const uint64_t size = std::stoull(argv[5]) << 20;
  Road road(argv[2], argv[3], argv[4]);
  if (phase == "offload") {
    Offload(road, RoadPattern(size, kPatternSeed));
  } else if (phase == "restore") {
    Restore(road, RoadPattern(size, kPatternSeed));
  } else if (phase == "randread") {
    RandomReads(road, RoadPattern(size, kPatternSeed), std::stoull(argv[6]) << 10,
                std::stoull(argv[7]));
  } else if (phase == "randwrite") {
    RandomWrites(road, size, std::stoull(argv[6]));
  } else {
    Die("unknown phase " + phase);
  }
  return 0;
}
