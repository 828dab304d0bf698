// Azure Storage SharedKey authorisation of Blob service requests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ruxo::cloudio {

struct SharedKeyRequest {
  std::string method;
  std::string path;  // the encoded URL path as sent, "/container/blob"
  // Query parameters (name, decoded value); canonicalised sorted by name.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header sent, lower-case names; the standard ones fill their slots
  // of the string to sign, x-ms-* ones are canonicalised.
  std::vector<std::pair<std::string, std::string>> headers;
};

class SharedKeySigner {
 public:
  SharedKeySigner(std::string account, std::string key) : account_(std::move(account)), key_(std::move(key)) {}

  // "SharedKey account:signature".
  std::string Authorization(const SharedKeyRequest& request) const;

  std::string StringToSign(const SharedKeyRequest& request) const;

 private:
  std::string account_;
  std::string key_;  // decoded account key
};

}  // namespace ruxo::cloudio
