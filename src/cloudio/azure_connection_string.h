// Azure Storage connection strings: "Key=Value;" pairs, each split at its
// first "=" only, since account keys end in "=".
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ruxo::cloudio {

struct AzureAccount {
  std::string name;
  std::string key;            // decoded bytes of the account key
  std::string blob_endpoint;  // "https://name.blob.core.windows.net", no trailing "/"
};

// Knows DefaultEndpointsProtocol, AccountName, AccountKey, EndpointSuffix
// and BlobEndpoint (which wins over the derived address); other keys are
// ignored. Error texts never quote the key.
Result<AzureAccount> ParseAzureConnectionString(std::string_view text);

}  // namespace ruxo::cloudio
