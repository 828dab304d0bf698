// One run of the device driver, or of the plain file I/O it is measured
// against, per process, so that each run's peak resident memory is its own.
// bench/driver_bench.sh runs the cases side by side.
//
//   driver_bench CASE DIR MIB
//
// CASE:
//   seq-write-raw     buffered 1 MiB writes of MIB MiB into DIR/raw, then sync
//   seq-write-driver  1 MiB writes through a "fileobjects" offload device in
//                     DIR/seq, timed until Close returns and a sync is done
//   rand-write-raw    buffered 4 KiB pwrites at random blocks, then sync
//   rand-write-driver 4 KiB writes at random blocks through an offload device
//                     in DIR/rand, timed until Close returns
//   seq-read-raw      1 MiB preads of the data areas of DIR/seq's objects
//   seq-read-driver   1 MiB reads of a restore device over DIR/seq, each
//                     announced with the next ranges as read-ahead
// Prints: case, MiB, seconds, MB/s, 4 KiB blocks/s, peak RSS in MiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/bigendian.h"
#include "common/byte_buffer.h"
#include "common/fileio.h"
#include "common/path.h"
#include "ruxo/blockmap/record_index.h"
#include "ruxo/blockobject/object_header.h"
#include "ruxo/driver/brevon/driver.h"
#include "ruxo/driver/brevon/opspec.h"

namespace ruxo::brevon {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBlockSize = 4096;
constexpr uint32_t kObjectBlocks = 4096;  // the default: 16 MiB objects
constexpr uint32_t kRequest = 1 << 20;
constexpr uint32_t kReadAheadDepth = 4;   // entries per announcement, the read included
// The plug-in's 8-bit counts announce a 256-block read as its first 255
// blocks, which lie in the same chunks.
constexpr uint32_t kAnnouncedBlocks = std::min<uint32_t>(kRequest / kBlockSize, 255);
constexpr const char* kObjectDir = "dev";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "driver_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.message());
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double PeakRssMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void Report(const char* name, uint64_t bytes, double seconds) {
  std::printf("%-18s %8.0f MiB %8.3f s %9.1f MB/s %10.0f blocks/s %8.1f MiB RSS\n", name,
              static_cast<double>(bytes) / (1 << 20), seconds, static_cast<double>(bytes) / seconds / 1e6,
              static_cast<double>(bytes / kBlockSize) / seconds, PeakRssMiB());
}

// Stamps each block of a request with its device block number, so reads can
// check what they got.
void Stamp(uint8_t* p, uint64_t firstBlock, uint32_t bytes) {
  for (uint32_t at = 0; at < bytes; at += kBlockSize) be::PutU64(p + at, firstBlock + at / kBlockSize);
}

std::vector<uint8_t> Filler(uint32_t bytes) {
  std::vector<uint8_t> v(bytes);
  std::mt19937 rng(5);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A device's files under `root`: the index store and record file shared by
// the offload and the restore over it.
OpSpec DeviceSpec(const std::string& root, uint64_t bytes, bool restore) {
  for (const std::string& d : {root + "/tmp", root + "/staging", root + "/objects/dev"}) {
    fs::create_directories(d);
  }
  OpSpec spec;
  spec.metadata.db_blockmap_file = root + "/index.db";
  spec.metadata.sparse_blockmap_file = root + "/records";
  spec.metadata.tempdir = root + "/tmp";
  spec.metadata.object_staging_dir = root + "/staging";
  spec.backend.offloadfmt = std::string(kFormatFileObjects);
  spec.backend.objectroot = root + "/objects";
  spec.backend.objectdir = kObjectDir;
  spec.size = bytes;
  // Defaults everywhere but the options that have none.
  spec.options.offload_chunk_size = 32;
  spec.options.offload_cache_blocks = 8192;
  if (restore) {
    spec.operation = std::string(kOperationRestore);
    spec.clonedatafile = root + "/clone";
    spec.metadata.object_cache_file = root + "/objcache-restore";
    fs::remove(spec.clonedatafile);
    fs::remove(spec.metadata.object_cache_file);
  } else {
    spec.operation = std::string(kOperationOffloadBase);
    spec.metadata.blockmap_file = root + "/bmap";
    spec.metadata.object_cache_file = root + "/objcache-offload";
  }
  return spec;
}

std::shared_ptr<Driver> Open(OpSpec spec) {
  Result<std::shared_ptr<Driver>> d = Driver::NewDriver(std::move(spec));
  Check(d.err, "NewDriver");
  return d.value;
}

// Removes what an earlier run left and lets the file system commit it before
// the clock starts: with online discard, the freed extents of the last run
// would otherwise be discarded in the middle of this one.
void RemoveAndSettle(const std::string& path) {
  fs::remove_all(path);
  ::sync();
}

void SeqWriteRaw(const std::string& dir, uint64_t bytes) {
  fs::create_directories(dir);
  const std::string path = dir + "/raw";
  RemoveAndSettle(path);
  std::vector<uint8_t> fill = Filler(kRequest);
  const double t0 = Now();
  UniqueFd fd = std::move(OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644).value);
  for (uint64_t at = 0; at < bytes; at += kRequest) {
    Stamp(fill.data(), at / kBlockSize + 1, kRequest);
    Check(WriteFull(fd.get(), fill.data(), kRequest), "write");
  }
  Check(fd.Close(), "close");
  const double written = Now() - t0;
  ::sync();
  const double synced = Now() - t0;
  std::printf("seq-write-raw: writes returned at %.3f s, sync at %.3f s\n", written, synced);
  Report("seq-write-raw", bytes, synced);
}

// Writes requests of `request` bytes at the given first blocks through a
// fresh offload device in `root`, timed until Close returns and, with
// throughSync, until the sync after it (as the plain writes end with one).
void TimedDriverWrites(const char* name, const std::string& root, uint64_t bytes, uint32_t request,
                       const std::vector<uint64_t>& firstBlocks, bool throughSync) {
  RemoveAndSettle(root);
  std::shared_ptr<Driver> dev = Open(DeviceSpec(root, bytes, false));
  const std::vector<uint8_t> fill = Filler(request);
  const double t0 = Now();
  for (uint64_t b : firstBlocks) {
    // The driver keeps each request's buffer, as the plug-in hands it over.
    SharedBytes buf = SharedBytes::CopyOf(fill.data(), request);
    Stamp(buf.data(), b, request);
    Check(dev->Pwrite(std::move(buf), request, (b - 1) * kBlockSize), "Pwrite");
  }
  const double queued = Now() - t0;
  Check(dev->Close(false), "Close");
  const double closed = Now() - t0;
  ::sync();
  const double synced = Now() - t0;
  std::printf("%s: writes returned at %.3f s, Close at %.3f s, sync at %.3f s\n", name, queued,
              closed, synced);
  Report(name, bytes, throughSync ? synced : closed);
}

void SeqWriteDriver(const std::string& dir, uint64_t bytes) {
  std::vector<uint64_t> firstBlocks;
  for (uint64_t at = 0; at < bytes; at += kRequest) firstBlocks.push_back(at / kBlockSize + 1);
  TimedDriverWrites("seq-write-driver", dir + "/seq", bytes, kRequest, firstBlocks, true);
}

std::vector<uint64_t> RandomBlocks(uint64_t bytes) {
  std::mt19937_64 rng(9);
  std::vector<uint64_t> blocks(bytes / kBlockSize);
  for (auto& b : blocks) b = 1 + rng() % blocks.size();
  return blocks;
}

void RandWriteRaw(const std::string& dir, uint64_t bytes) {
  fs::create_directories(dir);
  const std::string path = dir + "/raw-rand";
  RemoveAndSettle(path);
  const std::vector<uint64_t> blocks = RandomBlocks(bytes);
  std::vector<uint8_t> fill = Filler(kBlockSize);
  const double t0 = Now();
  UniqueFd fd = std::move(OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644).value);
  for (uint64_t b : blocks) {
    Stamp(fill.data(), b, kBlockSize);
    Check(PwriteFull(fd.get(), fill.data(), kBlockSize, static_cast<off_t>((b - 1) * kBlockSize)),
          "pwrite");
  }
  Check(fd.Close(), "close");
  ::sync();
  Report("rand-write-raw", bytes, Now() - t0);
}

void RandWriteDriver(const std::string& dir, uint64_t bytes) {
  TimedDriverWrites("rand-write-driver", dir + "/rand", bytes, kBlockSize, RandomBlocks(bytes),
                    false);
}

void CheckStamps(const uint8_t* p, uint64_t firstBlock, uint32_t bytes) {
  for (uint32_t at = 0; at < bytes; at += kBlockSize) {
    if (be::GetU64(p + at) != firstBlock + at / kBlockSize) {
      Die("block " + std::to_string(firstBlock + at / kBlockSize) + " read back wrong");
    }
  }
}

void SeqReadRaw(const std::string& dir, uint64_t bytes) {
  // The objects in device order: object k holds blocks k × 4096 + 1 onwards.
  const std::string root = dir + "/seq";
  std::vector<std::string> files;
  {
    auto index = blockmap::OpenRecordIndex(root + "/index.db", root + "/records", true, kBlockSize,
                                           kObjectBlocks, 64, 16);
    Check(index.err, "OpenRecordIndex");
    for (uint64_t b = 1; b <= bytes / kBlockSize; b += kObjectBlocks) {
      Lookup<blockmap::BlockLocation> loc = index.value->Get(b);
      if (!loc.found) Die("block " + std::to_string(b) + " not in the index");
      files.push_back(loc.value.ComputeObjectPath(root + "/objects"));
    }
    Check(index.value->Close(), "index Close");
  }
  const off_t header = blockobject::GetHeaderSize(kObjectBlocks);
  std::vector<uint8_t> buf(kRequest);
  const double t0 = Now();
  uint64_t done = 0;
  for (const std::string& f : files) {
    UniqueFd fd = std::move(OpenFile(f, O_RDONLY).value);
    for (uint32_t at = 0; at < kObjectBlocks * kBlockSize && done < bytes; at += kRequest) {
      Result<size_t> n = PreadFull(fd.get(), buf.data(), kRequest, header + at);
      if (!n.ok() || n.value != kRequest) Die("short pread of " + f);
      CheckStamps(buf.data(), done / kBlockSize + 1, kRequest);
      done += kRequest;
    }
  }
  Report("seq-read-raw", done, Now() - t0);
}

// Where one sequential pass spent its time, in seconds.
struct PassTimes {
  double total = 0;
  double readAhead = 0;     // the announcements
  double firstReads = 0;    // reads that come right after their announcement
  double laterReads = 0;    // reads announced one or more reads earlier
};

PassTimes SeqReadPass(Driver& dev, uint64_t bytes) {
  PassTimes t;
  const double t0 = Now();
  uint32_t pending = 0;
  for (uint64_t at = 0; at < bytes; at += kRequest) {
    // As the plug-in does it: one announcement covers the read itself and
    // the next ranges, and the reads it announced count it down.
    const bool announced = pending == 0;
    if (announced) {
      std::vector<uint64_t> starts;
      std::vector<uint32_t> counts;
      for (uint32_t i = 0; i < kReadAheadDepth; ++i) {
        const uint64_t next = at + uint64_t{i} * kRequest;
        if (next >= bytes) break;
        starts.push_back(next / kBlockSize + 1);
        counts.push_back(kAnnouncedBlocks);
      }
      const double ta = Now();
      Check(dev.ReadAhead(starts, counts), "ReadAhead");
      t.readAhead += Now() - ta;
      pending = static_cast<uint32_t>(starts.size());
    }
    --pending;
    const double tr = Now();
    Result<MallocBuffer> got = dev.Pread(kRequest, at);
    (announced ? t.firstReads : t.laterReads) += Now() - tr;
    Check(got.err, "Pread");
    CheckStamps(got.value.data(), at / kBlockSize + 1, kRequest);
  }
  t.total = Now() - t0;
  return t;
}

void PrintPass(const char* name, const PassTimes& t, uint64_t bytes) {
  std::printf("seq-read-driver: %s pass %.3f s (%.1f MB/s): announcements %.3f s, first reads %.3f s, later reads %.3f s\n",
              name, t.total, static_cast<double>(bytes) / t.total / 1e6, t.readAhead, t.firstReads,
              t.laterReads);
}

// The first pass also faults in the object cache file's pages; the second
// shows the steady state of a device that has served for a while.
void SeqReadDriver(const std::string& dir, uint64_t bytes) {
  const double t0 = Now();
  std::shared_ptr<Driver> dev = Open(DeviceSpec(dir + "/seq", bytes, true));
  std::printf("seq-read-driver: restore device opened in %.3f s\n", Now() - t0);
  const PassTimes first = SeqReadPass(*dev, bytes);
  const PassTimes second = SeqReadPass(*dev, bytes);
  Check(dev->Close(false), "Close");
  PrintPass("first", first, bytes);
  PrintPass("second", second, bytes);
  Report("seq-read-driver", bytes, first.total);
}

}  // namespace
}  // namespace ruxo::brevon

int main(int argc, char** argv) {
  using namespace ruxo::brevon;
  if (argc != 4) Die("usage: driver_bench CASE DIR MIB");
  const std::string name = argv[1];
  const std::string dir = argv[2];
  const uint64_t bytes = std::stoull(argv[3]) << 20;
  if (name == "seq-write-raw") {
    SeqWriteRaw(dir, bytes);
  } else if (name == "seq-write-driver") {
    SeqWriteDriver(dir, bytes);
  } else if (name == "rand-write-raw") {
    RandWriteRaw(dir, bytes);
  } else if (name == "rand-write-driver") {
    RandWriteDriver(dir, bytes);
  } else if (name == "seq-read-raw") {
    SeqReadRaw(dir, bytes);
  } else if (name == "seq-read-driver") {
    SeqReadDriver(dir, bytes);
  } else {
    Die("unknown case " + name);
  }
  return 0;
}
