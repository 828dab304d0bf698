// The four S3 requests the back-end needs, path-style and signed with
// Signature Version 4 (payload hash signed, never streaming bodies).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloudio/body_sinks.h"
#include "cloudio/http_client.h"
#include "cloudio/sigv4_signer.h"
#include "common/logger.h"

namespace ruxo::cloudio {

inline constexpr std::string_view kS3UserAgent = "APN/1.0 Orvik/1.0 Lumenvault/10.1.3";

struct S3ClientConfig {
  std::string endpoint;  // "host[:port]" or "scheme://host[:port]"
  std::string region;
  std::string access_key;
  std::string secret_key;
  bool use_ssl = true;  // scheme for an endpoint that names none
  // Failed requests are logged here ("DEBUG: ..."); none: not logged.
  LineLogger* debug_log = nullptr;
  HttpSettings http;
};

class S3Client {
 public:
  explicit S3Client(S3ClientConfig config);

  // Each returns what came; a non-2xx answer becomes an error with the
  // service's code and message, and response.status tells which.
  HttpOutcome PutObject(const std::string& bucket, const std::string& key, const RequestBody& body,
                        std::optional<Deadline> deadline) const;
  HttpOutcome GetObject(const std::string& bucket, const std::string& key, std::optional<ByteRange> range,
                        BodySink* sink, std::optional<Deadline> deadline) const;
  HttpOutcome HeadObject(const std::string& bucket, const std::string& key) const;
  HttpOutcome DeleteObject(const std::string& bucket, const std::string& key) const;

  // "scheme://host[:port]/bucket/key", the key percent-encoded.
  std::string ObjectUrl(const std::string& bucket, const std::string& key) const;

 private:
  HttpOutcome Send(HttpRequest request, const std::string& bucket, const std::string& key,
                   const std::string& payload_sha256, const char* op, BodySink* sink) const;

  std::string scheme_host_;  // "http://127.0.0.1:4568"
  std::string host_;         // Host header: "127.0.0.1:4568"
  std::string base_path_;    // path of the endpoint, usually empty
  std::string region_;
  SigV4Signer signer_;
  LineLogger* debug_log_;
  HttpClient http_;
};

}  // namespace ruxo::cloudio
