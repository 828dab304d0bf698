// Where an object store is and how it is reached: what the S3 and Azure
// factories are built from.
#pragma once

#include <cstdint>
#include <string>

#include "common/logger.h"

namespace ruxo::cloudio {

// Every field has an initialiser, so that designated initialisers that
// leave some out draw no missing-initialiser warning.
struct CloudSettings {
  // S3: the service endpoint; Azure: the account's endpoint suffix.
  std::string endpoint{};
  // S3: the access key id; Azure: the storage account name.
  std::string access_key{};
  // S3: the secret access key; Azure: the account key.
  std::string secret_key{};
  // https when set, plain http otherwise.
  bool use_ssl = false;
  // S3: the bucket; Azure: the container.
  std::string bucket{};
  // Whole seconds: S3's deadline of a put, Azure's service time-out of a
  // put or delete.
  int64_t write_timeout = 0;
  // Whole seconds: S3's deadline of a get, Azure's service time-out of a
  // get or properties request.
  int64_t read_timeout = 0;
  // "azure" selects Azure Blob storage; with "aws" the S3 endpoint and
  // region follow the public provider's naming.
  std::string provider{};
  // S3 only: log failed requests (to `logger`, the process log when none).
  bool log_debug = false;
  // S3 only: a start and an end line per request to `logger`.
  bool log_cloud_requests = false;
  // S3 only; may be null, else must outlive the factory.
  LineLogger* logger = nullptr;
};

}  // namespace ruxo::cloudio
