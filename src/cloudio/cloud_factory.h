// Picks the object store back-end of a device or of the block map utility.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/logger.h"
#include "objectio/object_io.h"

namespace ruxo::cloudio {

// provider "azure" (exactly) selects Azure Blob storage: accessKey is the
// account name, secretKey its key, bucket the container, endpoint the
// account's endpoint suffix; it fails when the connection settings are
// refused. Any other provider text selects S3, which never fails here.
// logDebug, logCloudRequests and logger concern S3 only. Time-outs are in
// whole seconds.
Result<std::unique_ptr<objectio::ObjectIOFactory>> NewCloudIOFactory(
    const std::string& endpoint, const std::string& accessKey, const std::string& secretKey,
    bool useSSL, const std::string& bucket, int64_t write_timeout, int64_t read_timeout,
    const std::string& provider, bool logDebug, bool logCloudRequests, LineLogger* logger);

}  // namespace ruxo::cloudio
