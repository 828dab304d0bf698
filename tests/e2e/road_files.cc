/*
 * Lays out a run's directory and turns an object store and a device name into the JSON that
 * creates a library device. Devices of one run are tied together by paths: all specifications name
 * the same index and record file, which is how a restore finds what earlier offloads wrote, while
 * files named after the device stay separate. Make has to run before a specification is used,
 * since it creates the directories the paths point into.
 */
#include "e2e/road_files.h"

#include <filesystem>

#include <nlohmann/json.hpp>

namespace ruxo::e2e {

namespace {
constexpr char kObjectDir[] = "road";
// Equal to kRoadBlockSize, which OpenRoadDevice gives the SCSI side; change the two together.
constexpr uint32_t kBlockSize = 4096;
}  // namespace

ObjectStore S3Store(const std::string& endpoint, const std::string& bucket,
                    const std::string& accesskey, const std::string& secretkey) {
  return {.offloadfmt = "cloudobjects", .objectroot = "ruxo", .objectdir = kObjectDir,
          .provider = "S3", .endpoint = endpoint, .accesskey = accesskey,
          .secretkey = secretkey, .bucketname = bucket};
}

Result<RoadFiles> RoadFiles::Make(const std::string& dir) {
  RoadFiles files;
  files.dir_ = dir;
  // The last entry is the directory LocalStore describes as `objectroot` plus `objectdir`, so both
  // have to keep using kObjectDir.
  for (const std::string& sub : {std::string("tmp"), std::string("staging"),
                                 std::string("objects/") + kObjectDir}) {
    std::error_code ec;
    // With an error_code, failures come back as an Error instead of an exception. A directory that
    // already exists is no failure, so Make can run again on the same `dir`.
    std::filesystem::create_directories(files.File(sub), ec);
    if (ec) return Error::New("creating " + files.File(sub) + ": " + ec.message());
  }
  return files;
}

ObjectStore RoadFiles::LocalStore() const {
  return {.offloadfmt = "fileobjects", .objectroot = File("objects"), .objectdir = kObjectDir};
}

// OffloadSpec puts this same path into the specification, so a test can look at the file the
// device wrote: "offload-road" gives "offload-road.bmap" in the run's directory.
std::string RoadFiles::BlockMapFile(const std::string& device) const {
  return File(device + ".bmap");
}

std::string RoadFiles::OffloadSpec(const ObjectStore& store, uint64_t size,
                                   const std::string& device, bool base) const {
  return Spec(store, size, device, base ? "offload_base" : "");
}

std::string RoadFiles::RestoreSpec(const ObjectStore& store, uint64_t size,
                                   const std::string& device) const {
  return Spec(store, size, device, "restore");
}

// `operation` alone decides between the two kinds of device: a restore names no block map file and
// gets a clone data file, an offload the reverse.
std::string RoadFiles::Spec(const ObjectStore& store, uint64_t size, const std::string& device,
                            const std::string& operation) const {
  const bool restore = operation == "restore";
  // The nested braces become JSON objects only while each element is a pair that starts with a
  // string; one element of another shape would turn its list into an array.
  nlohmann::json spec = {
      {"metadata",
       {{"db_blockmap_file", File("index.db")},
        {"sparse_blockmap_file", File("records")},
        {"blockmap_file", restore ? "" : BlockMapFile(device)},
        {"tempdir", File("tmp")},  // the device logs
        {"object_staging_dir", File("staging")},
        {"object_cache_file", File(device + ".objcache")}}},
      {"backend",
       {{"offloadfmt", store.offloadfmt},
        {"objectroot", store.objectroot},
        {"objectdir", store.objectdir},
        {"provider", store.provider},
        {"endpoint", store.endpoint},
        {"accesskey", store.accesskey},
        {"secretkey", store.secretkey},
        {"bucketname", store.bucketname}}},
      // Small caches keep the run light; every read failure is reported
      // instead of answered with zeros.
      {"options",
       {{"blocksize_bytes", kBlockSize},
        {"propagate_device_read_errors", true},
        {"offload_chunk_size", 32},
        {"offload_cache_blocks", 2048},
        {"restore_chunk_size", 32},
        {"restore_cache_blocks", 8192},
        {"cloud_records_to_cache", 16},
        {"cloud_records_to_flush", 4},
        {"offload_num_threads", 4},
        {"download_num_threads", 8},
        {"cloud_num_read_attempts", 1},
        {"cloud_read_retry_interval_secs", 1}}},
      {"operation", operation},
      {"size", size},
      {"comment", "whole road: " + device}};
  if (restore) spec["clonedatafile"] = File(device + ".clone");
  // dump() throws on strings that are not valid UTF-8, so paths and device names must be.
  return spec.dump();
}

}  // namespace ruxo::e2e
