// The one list of each specification record's keys, in document order,
// shared by the decoder and the log encoder. `visit(key, field)` is called
// once per scalar field.
#pragma once

#include "ruxo/driver/brevon/opspec.h"

namespace ruxo::brevon {

// M is deduced as Metadata or const Metadata, so the same list lets the decoder write the fields
// and the log encoder read them. A field left out here is neither decoded nor logged.
template <typename M, typename Visit>
void VisitMetadata(M& m, Visit&& visit) {
  visit("db_blockmap_file", m.db_blockmap_file);
  visit("sparse_blockmap_file", m.sparse_blockmap_file);
  visit("blockmap_file", m.blockmap_file);
  // May be empty in the request; validate then creates a directory under /tmp and stores its path
  // here, so a log written after validate shows the new path.
  visit("tempdir", m.tempdir);
  visit("object_staging_dir", m.object_staging_dir);
  visit("object_cache_file", m.object_cache_file);
}

// The fields are strings except for one bool, so the visitor has to be generic over the field
// type.
template <typename B, typename Visit>
void VisitBackend(B& b, Visit&& visit) {
  visit("endpoint", b.endpoint);
  visit("endpoint_secure", b.endpoint_secure);
  visit("accesskey", b.accesskey);
  // Handed over in the clear like every other field; OpSpecToLogJson does the masking, and a new
  // visitor that prints must do its own.
  visit("secretkey", b.secretkey);
  visit("bucketname", b.bucketname);
  visit("provider", b.provider);
  visit("offloadfmt", b.offloadfmt);
  visit("objectroot", b.objectroot);
  visit("objectdir", b.objectdir);
}

template <typename O, typename Visit>
void VisitOptions(O& o, Visit&& visit) {
  visit("enforce_offload_disk_cache", o.enforce_offload_disk_cache);
  visit("propagate_device_read_errors", o.propagate_device_read_errors);
  visit("offload_num_threads", o.offload_num_threads);
  visit("download_num_threads", o.download_num_threads);
  visit("cloud_io_timeout_secs", o.cloud_io_timeout_secs);
  visit("cloud_io_read_timeout_secs", o.cloud_io_read_timeout_secs);
  visit("cloud_num_read_attempts", o.cloud_num_read_attempts);
  visit("cloud_num_write_attempts", o.cloud_num_write_attempts);
  visit("offload_log_period_secs", o.offload_log_period_secs);
  // When not positive, parseConfig derives it from the block size: 134217728 / 4096 = 32768
  // blocks.
  visit("cachesize_num_blocks", o.cachesize_num_blocks);
  visit("objectsize_num_blocks", o.objectsize_num_blocks);
  visit("blocksize_bytes", o.blocksize_bytes);
  // When zero, parseConfig derives it from the object size: objects of 4096 blocks of 4096 bytes
  // give 5368709120 / 16777216 = 320.
  visit("diskcache_num_objects", o.diskcache_num_objects);
  visit("restore_chunk_size", o.restore_chunk_size);
  visit("restore_cache_blocks", o.restore_cache_blocks);
  visit("offload_chunk_size", o.offload_chunk_size);
  // Has no default in parseConfig; validate multiplies it by blocksize_bytes to size the object
  // cache file of an offload.
  visit("offload_cache_blocks", o.offload_cache_blocks);
  visit("cloud_records_to_cache", o.cloud_records_to_cache);
  visit("cloud_records_to_flush", o.cloud_records_to_flush);
  visit("restore_memcache_blocks", o.restore_memcache_blocks);
  visit("restore_memcache_retention", o.restore_memcache_retention);
  visit("cloud_read_retry_interval_secs", o.cloud_read_retry_interval_secs);
  visit("cloud_write_retry_interval_secs", o.cloud_write_retry_interval_secs);
  visit("log_message_buffer_size", o.log_message_buffer_size);
  visit("log_message_flush_interval_secs", o.log_message_flush_interval_secs);
  visit("log_debug_with_request_errors", o.log_debug_with_request_errors);
  visit("log_cloud_requests", o.log_cloud_requests);
}

// Runs once per list element, not once per specification.
template <typename R, typename Visit>
void VisitBlockRange(R& r, Visit&& visit) {
  visit("start", r.start);
  visit("count", r.count);
}

// The top-level scalars; "metadata", "backend" and "options" come before
// them and "special_blocks" after them.
template <typename S, typename Visit>
void VisitSpecScalars(S& s, Visit&& visit) {
  visit("clonedatafile", s.clonedatafile);
  visit("operation", s.operation);
  visit("size", s.size);
  visit("comment", s.comment);
}

}  // namespace ruxo::brevon
