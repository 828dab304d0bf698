/*
 * Binds the shared command-line flags to fields of an Options, each with its name, default and
 * help text.
 */
#include "korbel/options.h"

namespace ruxo::korbel {

// The defaults here take the place of the zeros in Options: block_size starts as 0 there but as
// 4096 here. A command that skips this function keeps the zeros unless its own flags set them.
void DefineCommonFlags(FlagSet& flags, Options& opt) {
  flags.StringVar(&opt.cloud_endpoint, "cloudEndpoint", "", "Cloud Endpoint");
  flags.StringVar(&opt.cloud_provider, "cloudProvider", "", "Cloud Provider");
  flags.StringVar(&opt.cloud_key, "cloudKey", "", "Cloud Key");
  flags.StringVar(&opt.cloud_bucket, "cloudBucket", "", "Cloud Bucket");
  flags.BoolVar(&opt.cloud_secure, "cloudSecure", false,
                "Use SSL to talk to the cloud in a secure manner");
  flags.Uint64Var(&opt.cache_size, "cacheSize", 1048576,
                  "Cache size in memory for reading data from source (bytes)");
  // One value serves both directions: GetFactory takes a single timeout and uses it for reads and
  // writes alike.
  flags.Int64Var(&opt.cloud_timeout, "cloudTimeout", 30,
                 "Timeout used while writing and reading cloud objects");
  flags.Uint64Var(&opt.num_threads, "numThreads", 16, "Num threads to use");
  flags.Uint64Var(&opt.block_size, "blockSize", 4096, "Block size");
  flags.Uint64Var(&opt.num_blocks_in_record, "numBlocksInRecord", 4096, "Num blocks in record");
  flags.Int64Var(&opt.num_records_to_cache, "numRecordsToCache", 64, "Num records to cache");
  flags.Int64Var(&opt.num_records_to_flush, "numRecordsToFlush", 16, "Num records to flush");
}

}  // namespace ruxo::korbel
