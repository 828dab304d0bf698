/*
 * Registers the flags that reach the object store, size the readers and shape the record index.
 * Each is bound to the address of a member of opt, which must therefore outlive the parsing.
 */
#include "korbel/options.h"

namespace ruxo::korbel {

void DefineCommonFlags(FlagSet& flags, Options& opt) {
  flags.StringVar(&opt.cloudEndpoint, "cloudEndpoint", "", "Cloud Endpoint");
  flags.StringVar(&opt.cloudProvider, "cloudProvider", "", "Cloud Provider");
  // This is not the secret key, which has no flag: GetFactory reads that from standard input.
  flags.StringVar(&opt.cloudKey, "cloudKey", "", "Cloud Key");
  flags.StringVar(&opt.cloudBucket, "cloudBucket", "", "Cloud Bucket");
  flags.BoolVar(&opt.cloudSecure, "cloudSecure", false,
                "Use SSL to talk to the cloud in a secure manner");
  flags.Uint64Var(&opt.cacheSize, "cacheSize", 1048576,
                  "Cache size in memory for reading data from source (bytes)");
  flags.Int64Var(&opt.cloudTimeout, "cloudTimeout", 30,
                 "Timeout used while writing and reading cloud objects");
  flags.Uint64Var(&opt.numThreads, "numThreads", 16, "Num threads to use");
  // With the defaults of this and the next flag, a record spans 4096 blocks of 4096, which is
  // 16777216 in all.
  flags.Uint64Var(&opt.blockSize, "blockSize", 4096, "Block size");
  flags.Uint64Var(&opt.numBlocksInRecord, "numBlocksInRecord", 4096, "Num blocks in record");
  flags.Int64Var(&opt.numRecordsToCache, "numRecordsToCache", 64, "Num records to cache");
  flags.Int64Var(&opt.numRecordsToFlush, "numRecordsToFlush", 16, "Num records to flush");
}

}  // namespace ruxo::korbel
