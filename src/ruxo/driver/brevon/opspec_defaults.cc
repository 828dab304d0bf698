// Option defaults of the device specification.
#include "ruxo/driver/brevon/opspec.h"

namespace ruxo::brevon {

namespace {

void DefaultIfNotPositive(int64_t& field, int64_t value) {
  if (field <= 0) field = value;
}

void DefaultIfZero(uint32_t& field, uint32_t value) {
  if (field == 0) field = value;
}

}  // namespace

void parseConfig(OpSpec& spec) {
  Options& o = spec.options;
  DefaultIfNotPositive(o.offload_num_threads, 16);
  DefaultIfNotPositive(o.cloud_io_timeout_secs, 300);
  DefaultIfNotPositive(o.cloud_io_read_timeout_secs, 60);
  DefaultIfNotPositive(o.cloud_num_read_attempts, 3);
  DefaultIfNotPositive(o.cloud_num_write_attempts, 5);
  DefaultIfNotPositive(o.cloud_read_retry_interval_secs, 5);
  DefaultIfNotPositive(o.cloud_write_retry_interval_secs, 30);
  DefaultIfNotPositive(o.offload_log_period_secs, 300);
  DefaultIfNotPositive(o.download_num_threads, 16);

  DefaultIfZero(o.blocksize_bytes, 4096);
  DefaultIfNotPositive(o.cachesize_num_blocks, uint32_t{134217728} / o.blocksize_bytes);
  uint32_t min_object_blocks = uint32_t{16777216} / o.blocksize_bytes;
  if (o.objectsize_num_blocks < min_object_blocks) o.objectsize_num_blocks = min_object_blocks;

  // The object size wraps in 32 bits; a size of 0 (or one past 4 GiB) is
  // refused by validate, so no default is divided out of it here.
  uint32_t object_bytes = o.objectsize_num_blocks * o.blocksize_bytes;
  if (o.diskcache_num_objects == 0 && object_bytes != 0) {
    o.diskcache_num_objects = static_cast<uint32_t>(uint64_t{5368709120} / object_bytes);
  }

  DefaultIfZero(o.restore_chunk_size, 32);
  DefaultIfZero(o.restore_cache_blocks, 100000);
  DefaultIfNotPositive(o.log_message_buffer_size, 24);
  DefaultIfNotPositive(o.log_message_flush_interval_secs, 180);
}

}  // namespace ruxo::brevon
