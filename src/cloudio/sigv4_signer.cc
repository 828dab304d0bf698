/*
 * Signs a request in a chain: the canonical request is hashed into the string to sign, which is
 * signed with a key derived from the secret and the scope. Headers are sorted the same way
 * wherever they are used, so callers may pass them in any order. The object holds only the
 * credentials; date, region and service come with each call.
 */
#include "cloudio/sigv4_signer.h"

#include <algorithm>

#include "cloudio/crypto_hash.h"

namespace ruxo::cloudio {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::vector<std::pair<std::string, std::string>> SortedHeaders(const SigV4Request& r) {
  auto headers = r.headers;
  std::sort(headers.begin(), headers.end());
  return headers;
}

std::string SignedHeaderNames(const std::vector<std::pair<std::string, std::string>>& sorted) {
  std::string names;
  for (const auto& [name, value] : sorted) {
    if (!names.empty()) names += ';';
    names += name;
  }
  return names;
}

// The first eight characters of the timestamp are the day, so "20130524T000000Z" with us-east-1
// and s3 gives "20130524/us-east-1/s3/aws4_request".
std::string CredentialScope(const SigV4Scope& scope) {
  return scope.amz_date.substr(0, 8) + "/" + scope.region + "/" + scope.service + "/aws4_request";
}

}  // namespace

std::string SigV4Signer::CanonicalRequest(const SigV4Request& r) {
  auto sorted = SortedHeaders(r);
  std::string out = r.method + "\n" + r.canonical_uri + "\n" + r.canonical_query + "\n";
  for (const auto& [name, value] : sorted) out += name + ":" + value + "\n";
  // The last header line has already ended in a newline, so this one makes the blank line that
  // closes the header block.
  out += "\n" + SignedHeaderNames(sorted) + "\n" + r.payload_sha256;
  return out;
}

std::string SigV4Signer::StringToSign(const std::string& canonical_request, const SigV4Scope& scope) {
  return std::string(kAlgorithm) + "\n" + scope.amz_date + "\n" + CredentialScope(scope) + "\n" +
         Sha256Hex(canonical_request);
}

std::string SigV4Signer::Signature(const std::string& string_to_sign, const SigV4Scope& scope) const {
  // Each step's raw digest is the key of the next; only the final result is hex. The day, region
  // and service must equal those in CredentialScope, or the signature will not verify.
  std::string key = HmacSha256("AWS4" + secret_key_, scope.amz_date.substr(0, 8));
  key = HmacSha256(key, scope.region);
  key = HmacSha256(key, scope.service);
  key = HmacSha256(key, "aws4_request");
  std::string mac = HmacSha256(key, string_to_sign);
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(mac.data()), mac.size()));
}

std::string SigV4Signer::Authorization(const SigV4Request& r, const SigV4Scope& scope) const {
  std::string signature = Signature(StringToSign(CanonicalRequest(r), scope), scope);
  return std::string(kAlgorithm) + " Credential=" + access_key_ + "/" + CredentialScope(scope) +
         ",SignedHeaders=" + SignedHeaderNames(SortedHeaders(r)) + ",Signature=" + signature;
}

}  // namespace ruxo::cloudio
