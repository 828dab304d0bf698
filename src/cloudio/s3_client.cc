/*
 * Builds, signs and sends S3 object requests. The public operations prepare the method, headers,
 * body and payload hash; the private Send adds the address, signs with Signature Version 4 and
 * passes the request to the shared HttpClient. It also turns a non-2xx answer into an error, so
 * callers can test `err` alone and still find the status in the response.
 */
#include "cloudio/s3_client.h"

#include <cinttypes>

#include "cloudio/crypto_hash.h"
#include "cloudio/http_date.h"
#include "cloudio/service_error.h"
#include "cloudio/uri_encoding.h"

namespace ruxo::cloudio {

namespace {

struct EndpointParts {
  std::string scheme_host;
  std::string host;
  std::string path;
};

EndpointParts SplitEndpoint(std::string endpoint, bool use_ssl) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  std::string scheme = use_ssl ? "https" : "http";
  if (size_t sep = endpoint.find("://"); sep != std::string::npos) {
    scheme = endpoint.substr(0, sep);
    endpoint = endpoint.substr(sep + 3);
  }
  EndpointParts parts;
  size_t slash = endpoint.find('/');
  parts.host = endpoint.substr(0, slash);
  if (slash != std::string::npos) parts.path = endpoint.substr(slash);
  parts.scheme_host = scheme + "://" + parts.host;
  return parts;
}

}  // namespace

S3Client::S3Client(S3ClientConfig config)
    : region_(std::move(config.region)),
      signer_(std::move(config.access_key), std::move(config.secret_key)),
      debug_log_(config.debug_log),
      http_(std::move(config.http)) {
  EndpointParts parts = SplitEndpoint(std::move(config.endpoint), config.use_ssl);
  scheme_host_ = std::move(parts.scheme_host);
  host_ = std::move(parts.host);
  base_path_ = std::move(parts.path);
}

std::string S3Client::ObjectUrl(const std::string& bucket, const std::string& key) const {
  return scheme_host_ + UriEncode(base_path_ + "/" + bucket + "/" + key, true);
}

HttpOutcome S3Client::Send(HttpRequest request, const std::string& bucket, const std::string& key,
                           const std::string& payload_sha256, const char* op, BodySink* sink) const {
  HttpOutcome out;
  // With an empty key the path would end at "/bucket/" and address the bucket itself, which
  // matters most for a DELETE.
  if (bucket.empty() || key.empty()) {
    out.err = Error::Format("InvalidParameter: %s needs a bucket and a non-empty key", op);
    return out;
  }
  // The same encoded path is signed and sent. Encoding it differently in the two places would make
  // the store's signature differ from ours.
  std::string path = UriEncode(base_path_ + "/" + bucket + "/" + key, true);
  request.url = scheme_host_ + path;

  SigV4Request to_sign;
  to_sign.method = request.method;
  to_sign.canonical_uri = path;
  to_sign.payload_sha256 = payload_sha256;
  std::string amz_date = AmzDate(std::chrono::system_clock::now());
  // The store recomputes the signature from the headers it receives, so these exact values are
  // also sent. The one amz_date serves both the header and the signing scope, which must agree.
  to_sign.headers = {{"host", host_}, {"x-amz-content-sha256", payload_sha256}, {"x-amz-date", amz_date}};
  for (const auto& [name, value] : request.headers) to_sign.headers.emplace_back(name, value);

  // Copied once the operation's own headers have joined the list, so those are signed too.
  HttpHeaders headers = to_sign.headers;
  headers.emplace_back("authorization", signer_.Authorization(to_sign, SigV4Scope{amz_date, region_, "s3"}));
  // Unsigned, and set last so that no other value can stand in its place.
  headers.emplace_back("user-agent", std::string(kS3UserAgent));
  request.headers = std::move(headers);

  out = http_.Send(request, sink);
  // A transport error is kept as it is. The status stays in the response, which lets
  // RangeNotSatisfiable recognise a 416 although `err` is set.
  if (!out.err && !out.response.Success()) out.err = S3ServiceError(out.response);
  if (out.err && debug_log_ != nullptr) {
    RUXO_LOGF(*debug_log_, "DEBUG: Request s3/%s failed, %s %s, status %d: %s", op, request.method.c_str(),
              request.url.c_str(), out.response.status, out.err.c_str());
  }
  return out;
}

HttpOutcome S3Client::PutObject(const std::string& bucket, const std::string& key, const RequestBody& body,
                                std::optional<Deadline> deadline) const {
  // The hash is part of the signature, so a file is read in full here and again while it is sent.
  // Its bytes must not change in between, or the store refuses the body. If hashing fails, nothing
  // is sent and the status stays 0.
  Result<std::string> hash =
      body.fd >= 0 ? Sha256HexOfFile(body.fd, body.size) : Result<std::string>(Sha256Hex(body.bytes));
  if (!hash.ok()) return HttpOutcome{{}, hash.err};
  HttpRequest request;
  request.method = "PUT";
  request.body = body;
  request.deadline = deadline;
  request.headers = {{"content-length", std::to_string(body.size)}};
  return Send(std::move(request), bucket, key, hash.value, "PutObject", nullptr);
}

HttpOutcome S3Client::GetObject(const std::string& bucket, const std::string& key, std::optional<ByteRange> range,
                                BodySink* sink, std::optional<Deadline> deadline) const {
  HttpRequest request;
  request.method = "GET";
  request.deadline = deadline;
  // Without a range the header is left out and the whole object is requested.
  if (range) request.headers = {{"range", range->HeaderValue()}};
  return Send(std::move(request), bucket, key, std::string(kEmptyPayloadSha256), "GetObject", sink);
}

// Sets no deadline, so only the connect and low-speed limits of HttpSettings bound the call;
// DeleteObject does the same.
HttpOutcome S3Client::HeadObject(const std::string& bucket, const std::string& key) const {
  HttpRequest request;
  request.method = "HEAD";
  return Send(std::move(request), bucket, key, std::string(kEmptyPayloadSha256), "HeadObject", nullptr);
}

HttpOutcome S3Client::DeleteObject(const std::string& bucket, const std::string& key) const {
  HttpRequest request;
  request.method = "DELETE";
  return Send(std::move(request), bucket, key, std::string(kEmptyPayloadSha256), "DeleteObject", nullptr);
}

}  // namespace ruxo::cloudio
