// AWS Signature Version 4 for header-signed requests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruxo::cloudio {

// The hex SHA-256 of an empty payload.
inline constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigV4Request {
  std::string method;
  std::string canonical_uri;    // the encoded path as sent, "/" for none
  std::string canonical_query;  // sorted, encoded "k=v&k2=v2"; usually empty
  // Signed headers: lower-case names with trimmed values; sorted by the signer.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_sha256;   // hex; also sent as x-amz-content-sha256
};

struct SigV4Scope {
  std::string amz_date;  // "20130524T000000Z"
  std::string region;
  std::string service;   // "s3"
};

class SigV4Signer {
 public:
  SigV4Signer(std::string access_key, std::string secret_key)
      : access_key_(std::move(access_key)), secret_key_(std::move(secret_key)) {}

  // The value of the Authorization header.
  std::string Authorization(const SigV4Request& request, const SigV4Scope& scope) const;

  // The steps, exposed for checks against published examples.
  static std::string CanonicalRequest(const SigV4Request& request);
  static std::string StringToSign(const std::string& canonical_request, const SigV4Scope& scope);
  std::string Signature(const std::string& string_to_sign, const SigV4Scope& scope) const;

 private:
  std::string access_key_;
  std::string secret_key_;
};

}  // namespace ruxo::cloudio
