// Devices built from their specification on real files for the driver and
// block cache tests: one temporary directory holding the record index, the
// object directory, the staging directory and each device's own files
// (binary block map, object cache, clone data file, log).
//
// Every device of one test shares the record index, so a test can offload,
// close and then restore what it wrote. Geometry: 4096-byte blocks, objects
// of 4096 blocks (the smallest the defaults allow), a small object cache.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/bigendian.h"
#include "common/byte_buffer.h"
#include "common/fileio.h"
#include "common/path.h"
#include "ruxo/driver/brevon/driver.h"
#include "ruxo/driver/brevon/opspec.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace ruxo::brevon::testing {

inline constexpr uint32_t kBlockSize = 4096;
// objectsize_num_blocks after the defaults: 16 MiB of blocks.
inline constexpr uint32_t kObjectBlocks = 4096;
inline constexpr uint64_t kDeviceBytes = uint64_t{64} << 20;

// The content of one version of a device block: its number and version,
// then bytes that differ from block to block and version to version.
inline std::vector<uint8_t> BlockBytes(uint64_t blocknum, uint32_t version) {
  std::vector<uint8_t> b(kBlockSize);
  uint32_t x = static_cast<uint32_t>(blocknum * 2654435761u) ^ (version * 40503u + 1);
  for (uint32_t i = 0; i < kBlockSize; i += 4) {
    x = x * 1664525u + 1013904223u;
    std::memcpy(b.data() + i, &x, 4);
  }
  be::PutU64(b.data(), blocknum);
  be::PutU32(b.data() + 8, version);
  return b;
}

// What the device must hold: a byte image that the tests change alongside
// the device and compare reads against.
class DeviceImage {
 public:
  explicit DeviceImage(uint64_t bytes) : bytes_(bytes, 0) {}
  void Put(uint64_t offset, std::span<const uint8_t> data) {
    std::memcpy(bytes_.data() + offset, data.data(), data.size());
  }
  void PutBlock(uint64_t blocknum, std::span<const uint8_t> data) {
    Put((blocknum - 1) * kBlockSize, data);
  }
  std::span<const uint8_t> At(uint64_t offset, uint64_t count) const {
    return std::span<const uint8_t>(bytes_).subspan(offset, count);
  }
  std::span<const uint8_t> Block(uint64_t blocknum) const {
    return At((blocknum - 1) * kBlockSize, kBlockSize);
  }
  uint64_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Which device block and byte the first difference of two equal-sized
// ranges lies in, for failure messages; "equal" when there is none.
inline std::string FirstDifference(std::span<const uint8_t> got, std::span<const uint8_t> want,
                                   uint64_t offset) {
  if (got.size() != want.size()) {
    return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      const uint64_t at = offset + i;
      return "block " + std::to_string(at / kBlockSize + 1) + " byte " +
             std::to_string(at % kBlockSize) + ": " + std::to_string(got[i]) +
             " != " + std::to_string(want[i]);
    }
  }
  return "equal";
}

using ruxo::testing::WaitFor;

// The names of the entries of `dir`.
inline std::set<std::string> FileNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {tempdir_, staging_, PathJoin({objectRoot_, kObjectDir})}) {
      std::filesystem::create_directories(d);
    }
  }

  // A failed test shows the end of its device logs.
  void TearDown() override {
    if (!HasFailure()) return;
    const std::string logs = DeviceLogs();
    std::cerr << "device logs (end):\n" << logs.substr(logs.size() > 6000 ? logs.size() - 6000 : 0);
  }

  // The parts of a specification every device of the test shares.
  OpSpec BaseSpec() {
    OpSpec spec;
    const int n = ++devices_;
    spec.metadata.db_blockmap_file = dir_.File("index.db");
    spec.metadata.sparse_blockmap_file = dir_.File("records");
    spec.metadata.tempdir = tempdir_;
    spec.metadata.object_staging_dir = staging_;
    spec.metadata.object_cache_file = dir_.File("objcache-" + std::to_string(n));
    spec.backend.offloadfmt = std::string(kFormatFileObjects);
    spec.backend.objectroot = objectRoot_;
    spec.backend.objectdir = kObjectDir;
    spec.size = kDeviceBytes;
    spec.comment = "device " + std::to_string(n);
    Options& o = spec.options;
    o.propagate_device_read_errors = true;  // no failure hides behind zeros
    o.blocksize_bytes = kBlockSize;
    o.cachesize_num_blocks = 1024;
    o.offload_chunk_size = 32;
    o.offload_cache_blocks = 1024;
    o.restore_chunk_size = 32;
    o.restore_cache_blocks = 1024;
    o.offload_num_threads = 2;
    o.download_num_threads = 3;
    o.cloud_records_to_cache = 16;
    o.cloud_records_to_flush = 4;
    o.cloud_num_read_attempts = 1;
    o.cloud_read_retry_interval_secs = 1;
    return spec;
  }

  // An offload with its own new binary block map file; the first one of a
  // test starts the index store.
  OpSpec OffloadSpec() {
    OpSpec spec = BaseSpec();
    spec.operation = devices_ == 1 ? std::string(kOperationOffloadBase) : "";
    spec.metadata.blockmap_file = dir_.File("bmap-" + std::to_string(devices_));
    return spec;
  }

  // `spec` made a "cloudobjects" device on an S3 store at `host_port`, its
  // objects under a key prefix in `bucket`.
  static OpSpec InS3Store(OpSpec spec, const std::string& host_port, std::string_view access,
                          std::string_view secret, std::string_view bucket) {
    Backend& b = spec.backend;
    b.offloadfmt = std::string(kFormatCloudObjects);
    b.endpoint = "http://" + host_port;
    b.accesskey = std::string(access);
    b.secretkey = std::string(secret);
    b.bucketname = std::string(bucket);
    b.provider = "s3";
    b.objectroot = "root";
    spec.options.cloud_num_write_attempts = 1;
    return spec;
  }

  // A restore of what the earlier offloads of the test wrote.
  OpSpec RestoreSpec() {
    OpSpec spec = BaseSpec();
    spec.operation = std::string(kOperationRestore);
    spec.clonedatafile = dir_.File("clone-" + std::to_string(devices_));
    return spec;
  }

  static std::shared_ptr<Driver> MustOpen(OpSpec spec) {
    Result<std::shared_ptr<Driver>> d = Driver::NewDriver(std::move(spec));
    EXPECT_TRUE(d.ok()) << d.err.message();
    return d.ok() ? d.value : nullptr;
  }

  static Error Write(Driver& d, uint64_t offset, std::span<const uint8_t> data) {
    SharedBytes buf = SharedBytes::CopyOf(data.data(), data.size());
    return d.Pwrite(std::move(buf), static_cast<uint32_t>(data.size()), offset);
  }
  static Error WriteBlock(Driver& d, uint64_t blocknum, std::span<const uint8_t> data) {
    return Write(d, (blocknum - 1) * kBlockSize, data);
  }
  // Writes the block into the device and the image.
  static void Put(Driver& d, DeviceImage& image, uint64_t blocknum, uint32_t version) {
    const std::vector<uint8_t> b = BlockBytes(blocknum, version);
    ASSERT_TRUE(WriteBlock(d, blocknum, b).ok()) << "block " << blocknum;
    image.PutBlock(blocknum, b);
  }

  // Writes blocks [first, first + count) in version `version`, a megabyte a
  // call, into the device and (when given) the image.
  static Error PutBlocks(Driver& d, DeviceImage* image, uint64_t first, uint64_t count,
                         uint32_t version) {
    constexpr uint64_t kRun = 256;
    std::vector<uint8_t> buf;
    for (uint64_t b = first; b < first + count; b += kRun) {
      const uint64_t n = std::min(kRun, first + count - b);
      buf.clear();
      for (uint64_t i = 0; i < n; ++i) {
        const std::vector<uint8_t> block = BlockBytes(b + i, version);
        buf.insert(buf.end(), block.begin(), block.end());
        if (image) image->PutBlock(b + i, block);
      }
      if (Error err = Write(d, (b - 1) * kBlockSize, buf); err) return err;
    }
    return {};
  }

  // Reads [offset, offset + count) in reads of at most `step` bytes and
  // compares with the image.
  static void ExpectImage(Driver& d, const DeviceImage& image, uint64_t offset, uint64_t count,
                          uint32_t step = 1 << 20) {
    for (uint64_t at = offset; at < offset + count; at += step) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(step, offset + count - at));
      Result<MallocBuffer> got = d.Pread(n, at);
      ASSERT_TRUE(got.ok()) << "read at " << at << ": " << got.err.message();
      ASSERT_EQ(got.value.size(), n);
      ASSERT_EQ(FirstDifference({got.value.data(), n}, image.At(at, n), at), "equal");
    }
  }

  // A restore device on this test's index reads the whole image back.
  void ExpectRestoredImage(const DeviceImage& image) {
    std::shared_ptr<Driver> restore = MustOpen(RestoreSpec());
    ASSERT_NE(restore, nullptr);
    ASSERT_NO_FATAL_FAILURE(ExpectImage(*restore, image, 0, image.size()));
    EXPECT_TRUE(restore->Close(false).ok());
  }

  // Every device log of the test, concatenated.
  std::string DeviceLogs() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(tempdir_)) {
      if (e.path().filename().string().rfind("gwdriver_", 0) != 0) continue;
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  static constexpr const char* kObjectDir = "dev";
  ruxo::testing::TempDir dir_;
  const std::string tempdir_ = dir_.File("tmp");
  const std::string staging_ = dir_.File("staging");
  const std::string objectRoot_ = dir_.File("objects");
  int devices_ = 0;
};

}  // namespace ruxo::brevon::testing
