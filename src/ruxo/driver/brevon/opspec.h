// The device specification: the JSON document a device is created from, its
// option defaults (parseConfig), its checks with the file system work they
// do (validate) and its entry in the device log (logSpec).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/logger.h"

namespace ruxo::brevon {

// Local file paths of the device.
struct Metadata {
  std::string db_blockmap_file;
  std::string sparse_blockmap_file;
  std::string blockmap_file;
  std::string tempdir;
  std::string object_staging_dir;
  std::string object_cache_file;
};

// Object store and object naming.
struct Backend {
  std::string endpoint;
  bool endpoint_secure = false;
  std::string accesskey;
  std::string secretkey;
  std::string bucketname;
  std::string provider;
  std::string offloadfmt;
  std::string objectroot;
  std::string objectdir;
};

// Tunables; parseConfig fills the defaults.
struct Options {
  bool enforce_offload_disk_cache = false;
  bool propagate_device_read_errors = false;
  int64_t offload_num_threads = 0;
  int64_t download_num_threads = 0;
  int64_t cloud_io_timeout_secs = 0;
  int64_t cloud_io_read_timeout_secs = 0;
  int64_t cloud_num_read_attempts = 0;
  int64_t cloud_num_write_attempts = 0;
  int64_t offload_log_period_secs = 0;
  int64_t cachesize_num_blocks = 0;
  uint32_t objectsize_num_blocks = 0;
  uint32_t blocksize_bytes = 0;
  uint32_t diskcache_num_objects = 0;
  uint32_t restore_chunk_size = 0;
  uint32_t restore_cache_blocks = 0;
  uint32_t offload_chunk_size = 0;
  uint32_t offload_cache_blocks = 0;
  int64_t cloud_records_to_cache = 0;
  int64_t cloud_records_to_flush = 0;
  int64_t restore_memcache_blocks = 0;
  int64_t restore_memcache_retention = 0;
  int64_t cloud_read_retry_interval_secs = 0;
  int64_t cloud_write_retry_interval_secs = 0;
  int64_t log_message_buffer_size = 0;
  int64_t log_message_flush_interval_secs = 0;
  bool log_debug_with_request_errors = false;
  bool log_cloud_requests = false;
};

// Blocks start .. start + count - 1 are special blocks.
struct BlockRange {
  uint64_t start = 0;
  uint32_t count = 0;
};

inline constexpr std::string_view kOperationRestore = "restore";
inline constexpr std::string_view kOperationOffloadBase = "offload_base";
inline constexpr std::string_view kFormatCloudObjects = "cloudobjects";
inline constexpr std::string_view kFormatFileObjects = "fileobjects";

struct OpSpec {
  Metadata metadata;
  Backend backend;
  Options options;
  std::string clonedatafile;
  std::string operation;
  uint64_t size = 0;
  std::string comment;
  std::vector<BlockRange> special_blocks;

  // Restore reads an earlier offload back; every other operation offloads.
  bool IsRestore() const { return operation == kOperationRestore; }
};

// Decodes a request body leniently (common/lenient_json.h): what cannot be
// decoded stays zero and meets the defaults and checks. Only a body nested
// deeper than any specification (lenient::kMaxNesting) is an error.
Result<OpSpec> DecodeOpSpecChecked(std::string_view body);

// The same for callers that refuse nothing themselves: a body nested too
// deep reads as an empty specification.
OpSpec DecodeOpSpec(std::string_view body);

// The specification as JSON, keys in declaration order. The secret key is
// shown as "***".
nlohmann::ordered_json OpSpecToLogJson(const OpSpec& spec);

// Fills option defaults in place.
void parseConfig(OpSpec& spec);

// Checks the device specification in order and prepares the file system (a new
// tempdir, the object cache file); may fill in offloadfmt and tempdir. An
// object cache file it creates is added to `made_files`, so that a creation
// failing later can remove it again.
Error validate(OpSpec& spec, std::vector<std::string>* made_files = nullptr);

// Writes "INFO: OpSpec:" and the indented specification to the device log,
// never showing the secret key.
Error logSpec(LineLogger& logger, const OpSpec& spec);

}  // namespace ruxo::brevon
