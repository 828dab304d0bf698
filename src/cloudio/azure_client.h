// The four Blob service requests the back-end needs, signed with SharedKey.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloudio/azure_connection_string.h"
#include "cloudio/body_sinks.h"
#include "cloudio/http_client.h"
#include "cloudio/sharedkey_signer.h"

namespace ruxo::cloudio {

// The service version sent with every request.
inline constexpr std::string_view kAzureApiVersion = "2021-12-02";

class AzureBlobClient {
 public:
  AzureBlobClient(const AzureAccount& account, HttpSettings http);

  // `timeout` is the service time-out in seconds, sent as the query
  // parameter timeout (none when 0). A non-2xx answer becomes an error with
  // the service's code and message; response.status tells which.
  HttpOutcome PutBlockBlob(const std::string& container, const std::string& blob, const RequestBody& body,
                           uint64_t timeout) const;
  HttpOutcome GetBlob(const std::string& container, const std::string& blob, std::optional<ByteRange> range,
                      BodySink* sink, uint64_t timeout) const;
  HttpOutcome GetBlobProperties(const std::string& container, const std::string& blob, uint64_t timeout) const;
  HttpOutcome DeleteBlob(const std::string& container, const std::string& blob, uint64_t timeout) const;

 private:
  HttpOutcome Send(HttpRequest request, const std::string& container, const std::string& blob, uint64_t timeout,
                   BodySink* sink) const;

  std::string scheme_host_;  // "https://account.blob.core.windows.net"
  std::string base_path_;    // "/devstoreaccount1" for an emulator's path-style endpoint
  SharedKeySigner signer_;
  HttpClient http_;
};

}  // namespace ruxo::cloudio
