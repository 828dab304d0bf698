/*
 * Turns blob operations into signed HTTP requests and service failures into errors. The
 * constructor splits the account's endpoint once; each public method then fills in a method,
 * headers and perhaps a body, and hands them to Send. Send builds the address, adds date and
 * version, signs, transmits and checks the status. Headers that must be signed have to be set
 * before Send copies them for the signer.
 */
#include "cloudio/azure_client.h"

#include "cloudio/http_date.h"
#include "cloudio/service_error.h"
#include "cloudio/uri_encoding.h"

namespace ruxo::cloudio {

AzureBlobClient::AzureBlobClient(const AzureAccount& account, HttpSettings http)
    : signer_(account.name, account.key), http_(std::move(http)) {
  const std::string& ep = account.blob_endpoint;
  size_t sep = ep.find("://");
  // Starts the search past "://", whose own slashes would otherwise match. Without a later slash
  // the whole endpoint becomes scheme_host_ and base_path_ stays empty.
  size_t slash = ep.find('/', sep == std::string::npos ? 0 : sep + 3);
  scheme_host_ = ep.substr(0, slash);
  if (slash != std::string::npos) base_path_ = ep.substr(slash);
}

HttpOutcome AzureBlobClient::Send(HttpRequest request, const std::string& container, const std::string& blob,
                                  uint64_t timeout, BodySink* sink) const {
  HttpOutcome out;
  // An empty name would make the path address something other than a blob, so the call ends here,
  // before anything is signed or sent.
  if (container.empty() || blob.empty()) {
    out.err = Error::New("azure: a blob request needs a container and a non-empty blob name");
    return out;
  }
  SharedKeyRequest to_sign;
  to_sign.method = request.method;
  // The encoded path is built once and used for both signature and URL; if the two differed, the
  // service would reject the signature.
  to_sign.path = base_path_ + "/" + UriEncode(container, false) + "/" + UriEncode(blob, true);
  request.url = scheme_host_ + to_sign.path;
  if (timeout > 0) {
    // The time-out goes into the signed query as well as the URL, since SharedKey signatures cover
    // query parameters.
    to_sign.query = {{"timeout", std::to_string(timeout)}};
    request.url += "?timeout=" + std::to_string(timeout);
  }
  request.headers.emplace_back("x-ms-date", HttpDate(std::chrono::system_clock::now()));
  request.headers.emplace_back("x-ms-version", std::string(kAzureApiVersion));
  // Copied after the date and version are added, so both are signed, and before authorization,
  // which cannot sign itself. A header added after this copy is unknown to the signer.
  to_sign.headers = request.headers;
  request.headers.emplace_back("authorization", signer_.Authorization(to_sign));

  out = http_.Send(request, sink);
  // A transport error is kept as it is; only an answer that arrived with a failing status is
  // translated. The response stays in out, so callers can still read its status.
  if (!out.err && !out.response.Success()) out.err = AzureServiceError(out.response);
  return out;
}

HttpOutcome AzureBlobClient::PutBlockBlob(const std::string& container, const std::string& blob,
                                          const RequestBody& body, uint64_t timeout) const {
  HttpRequest request;
  request.method = "PUT";
  request.body = body;
  // Set here rather than left to the HTTP layer so that the length is among the signed headers; an
  // empty body sends "0".
  request.headers = {{"content-length", std::to_string(body.size)}, {"x-ms-blob-type", "BlockBlob"}};
  return Send(std::move(request), container, blob, timeout, nullptr);
}

HttpOutcome AzureBlobClient::GetBlob(const std::string& container, const std::string& blob,
                                     std::optional<ByteRange> range, BodySink* sink, uint64_t timeout) const {
  HttpRequest request;
  request.method = "GET";
  if (range) request.headers = {{"range", range->HeaderValue()}};
  return Send(std::move(request), container, blob, timeout, sink);
}

HttpOutcome AzureBlobClient::GetBlobProperties(const std::string& container, const std::string& blob,
                                               uint64_t timeout) const {
  HttpRequest request;
  request.method = "HEAD";
  return Send(std::move(request), container, blob, timeout, nullptr);
}

HttpOutcome AzureBlobClient::DeleteBlob(const std::string& container, const std::string& blob,
                                        uint64_t timeout) const {
  HttpRequest request;
  request.method = "DELETE";
  return Send(std::move(request), container, blob, timeout, nullptr);
}

}  // namespace ruxo::cloudio
