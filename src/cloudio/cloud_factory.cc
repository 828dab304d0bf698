/*
 * Chooses the store back-end from the provider text and passes the credentials on under that
 * back-end's terms. The comparison is case-sensitive, so "Azure" goes to S3, which also receives
 * the provider text itself along with the logging settings.
 */
#include "cloudio/cloud_factory.h"

#include "cloudio/azure_object_io.h"
#include "cloudio/s3_object_io.h"

namespace ruxo::cloudio {

Result<std::unique_ptr<objectio::ObjectIOFactory>> NewCloudIOFactory(
    const std::string& endpoint, const std::string& accessKey, const std::string& secretKey,
    bool useSSL, const std::string& bucket, int64_t write_timeout, int64_t read_timeout,
    const std::string& provider, bool logDebug, bool logCloudRequests, LineLogger* logger) {
  if (provider == "azure") {
    return NewAzureFactory(endpoint, accessKey, secretKey, useSSL, bucket,
                           static_cast<uint64_t>(write_timeout), static_cast<uint64_t>(read_timeout));
  }
  return NewAWSFactory(endpoint, accessKey, secretKey, useSSL, bucket, write_timeout, read_timeout,
                       provider, logDebug, logCloudRequests, logger);
}

}  // namespace ruxo::cloudio
