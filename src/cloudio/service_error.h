// Error texts for store answers that are not a success.
#pragma once

#include <string>
#include <string_view>

#include "cloudio/http_client.h"
#include "common/error.h"

namespace ruxo::cloudio {

// The text of the first <tag>...</tag> element of an XML body, entities
// decoded; empty when absent.
std::string XmlElementText(std::string_view xml, std::string_view tag);

// "NoSuchKey: The specified key does not exist.\n\tstatus code: 404, request
// id: 4442587FB7D0A2F9". Without a body (HEAD) the code and message come
// from the status: "NotFound: Not Found".
Error S3ServiceError(const HttpResponse& response);

// "storage: service returned error: StatusCode=404, ErrorCode=BlobNotFound,
// ErrorMessage=The specified blob does not exist., RequestId=..."
Error AzureServiceError(const HttpResponse& response);

}  // namespace ruxo::cloudio
