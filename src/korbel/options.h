// The flag values of one korbel run. Every command but gentestdata registers
// the common flags first, then its own; each flag's variable lives here.
#pragma once

#include <cstdint>
#include <string>

#include "common/flags.h"

namespace ruxo::korbel {

struct Options {
  // Object store (see GetFactory).
  std::string cloud_endpoint;
  std::string cloud_provider;
  std::string cloud_key;
  std::string cloud_bucket;
  bool cloud_secure = false;
  int64_t cloud_timeout = 0;
  // Readers and workers.
  uint64_t cache_size = 0;
  uint64_t num_threads = 0;
  // Record index geometry and cache.
  uint64_t block_size = 0;
  uint64_t num_blocks_in_record = 0;
  int64_t num_records_to_cache = 0;
  int64_t num_records_to_flush = 0;

  // Command flags; each command registers the ones it takes.
  std::string output;
  std::string expiration_file;
  std::string db_blockmap;
  std::string sparse_blockmap;
  std::string spacemap;
  std::string spacemap_file;
  std::string bin_blockmap;
  std::string tmp_index;
  bool txt_format = false;
  uint64_t version = 0;
  uint64_t num_objects = 0;
  uint64_t num_blocks_per_object = 0;
  uint64_t block_offset = 0;
  bool mark_as_dedupe = false;
};

// The twelve flags shared by all commands but gentestdata, in their order.
void DefineCommonFlags(FlagSet& flags, Options& opt);

}  // namespace ruxo::korbel
