/*
 * Parses a storage connection string into an account name, a decoded key and a blob endpoint. One
 * pass over the pairs collects the raw settings in any order; checks, key decoding and endpoint
 * derivation wait until the end, because they depend on several settings together. A repeated
 * setting takes its last value.
 */
#include "cloudio/azure_connection_string.h"

#include "cloudio/crypto_hash.h"

namespace ruxo::cloudio {

namespace {
constexpr std::string_view kDefaultEndpointSuffix = "core.windows.net";
}  // namespace

Result<AzureAccount> ParseAzureConnectionString(std::string_view text) {
  std::string protocol = "https", name, key, suffix, blob_endpoint;
  bool have_key = false;
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view pair = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    // Allows a trailing ";" and doubled ones.
    if (pair.empty()) continue;
    // Splitting at the first "=" leaves padding in the value: "AccountKey=YWI=" yields "YWI=".
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return Error::New("azure: connection string holds a setting without \"=\"");
    }
    std::string_view k = pair.substr(0, eq);
    std::string_view v = pair.substr(eq + 1);
    if (k == "DefaultEndpointsProtocol") {
      protocol = v;
    } else if (k == "AccountName") {
      name = v;
    } else if (k == "AccountKey") {
      key = v;
      have_key = true;
    } else if (k == "EndpointSuffix") {
      suffix = v;
    } else if (k == "BlobEndpoint") {
      blob_endpoint = v;
    }
  }
  if (name.empty()) return Error::New("azure: connection string names no AccountName");
  if (!have_key || key.empty()) return Error::New("azure: connection string holds no AccountKey");
  // Checked even when BlobEndpoint is given and the protocol goes unused. The comparison is
  // case-sensitive, so "HTTPS" is refused.
  if (protocol != "https" && protocol != "http") {
    return Error::Format("azure: unknown DefaultEndpointsProtocol %s", protocol.c_str());
  }
  Result<std::string> decoded = Base64Decode(key);
  if (!decoded.ok()) return Error::New("azure: malformed storage account key: not base64");
  AzureAccount account;
  account.name = name;
  account.key = std::move(decoded.value);
  if (blob_endpoint.empty()) {
    blob_endpoint = protocol + "://" + name + ".blob." + (suffix.empty() ? std::string(kDefaultEndpointSuffix) : suffix);
  }
  while (!blob_endpoint.empty() && blob_endpoint.back() == '/') blob_endpoint.pop_back();
  // With its trailing slashes gone, the endpoint can be joined to "/" and a container name by
  // AzureBlobClient without doubling the slash.
  account.blob_endpoint = std::move(blob_endpoint);
  return account;
}

}  // namespace ruxo::cloudio
