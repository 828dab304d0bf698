// Picks the object store back-end of a device or of the block map utility.
#pragma once

#include <memory>

#include "cloudio/cloud_settings.h"
#include "common/error.h"
#include "objectio/object_io.h"

namespace ruxo::cloudio {

// provider "azure" (exactly) selects Azure Blob storage, which fails when
// the connection settings are refused. Any other provider text selects S3,
// which never fails here.
Result<std::unique_ptr<objectio::ObjectIOFactory>> NewCloudIOFactory(const CloudSettings& settings);

}  // namespace ruxo::cloudio
