// The geometry and thread count a download handler is built with.
#pragma once

#include <cstdint>

namespace ruxo::brevon {

struct DownloadHandlerOptions {
  // At least one download thread runs whatever this says.
  int64_t num_download_threads = 0;
  // Entries of the object cache.
  int64_t num_object_cache_chunks = 0;
  // Blocks per chunk; the object cache refuses 0.
  int64_t num_object_chunk_blocks = 0;
  // Blocks per object.
  int64_t num_object_blocks = 0;
  // Bytes per block.
  int64_t block_size = 0;
  // The device's last block number: no block past it is read ahead (0: not
  // known).
  uint64_t last_block = 0;
};

}  // namespace ruxo::brevon
