// The flag values of one korbel run. Every command but gentestdata registers
// the common flags first, then its own; each flag's variable lives here.
#pragma once

#include <cstdint>
#include <string>

#include "common/flags.h"

namespace ruxo::korbel {

struct Options {
  // Object store (see GetFactory).
  std::string cloudEndpoint;
  std::string cloudProvider;
  std::string cloudKey;
  std::string cloudBucket;
  bool cloudSecure = false;
  int64_t cloudTimeout = 0;
  // Readers and workers.
  uint64_t cacheSize = 0;
  uint64_t numThreads = 0;
  // Record index geometry and cache.
  uint64_t blockSize = 0;
  uint64_t numBlocksInRecord = 0;
  int64_t numRecordsToCache = 0;
  int64_t numRecordsToFlush = 0;

  // Command flags; each command registers the ones it takes.
  std::string output;
  std::string expirationFile;
  std::string dbBlockmap;
  std::string sparseBlockmap;
  std::string spacemap;
  std::string spacemapFile;
  std::string binBlockmap;
  std::string tmpIndex;
  bool txtFormat = false;
  uint64_t version = 0;
  uint64_t numObjects = 0;
  uint64_t numBlocksPerObject = 0;
  uint64_t blockOffset = 0;
  bool markAsDedupe = false;
};

// The twelve flags shared by all commands but gentestdata, in their order.
void DefineCommonFlags(FlagSet& flags, Options& opt);

}  // namespace ruxo::korbel
