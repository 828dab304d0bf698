/*
 * Chooses the store by a case-sensitive comparison, so "Azure" or an empty provider ends up at S3.
 */
#include "cloudio/cloud_factory.h"

#include "cloudio/azure_object_io.h"
#include "cloudio/s3_object_io.h"

namespace ruxo::cloudio {

Result<std::unique_ptr<objectio::ObjectIOFactory>> NewCloudIOFactory(const CloudSettings& settings) {
  if (settings.provider == "azure") return NewAzureFactory(settings);
  return NewAWSFactory(settings);
}

}  // namespace ruxo::cloudio
