/*
 * Builds the text that both sides of a SharedKey request must derive identically, then signs it
 * with the account key. Fixed header slots come first, then the x-ms- headers, then the resource
 * with its query, and a difference of one byte changes the signature.
 */
#include "cloudio/sharedkey_signer.h"

#include <algorithm>
#include <string_view>

#include "cloudio/crypto_hash.h"

namespace ruxo::cloudio {

namespace {

// The comparison is exact, hence the lower-case names. An absent header gives an empty string, so
// its slot below remains as a bare newline and later slots keep their positions.
std::string HeaderValue(const SharedKeyRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return {};
}

}  // namespace

std::string SharedKeySigner::StringToSign(const SharedKeyRequest& r) const {
  std::string content_length = HeaderValue(r, "content-length");
  // Since version 2015-02-21 a zero length is signed as empty.
  if (content_length == "0") content_length.clear();
  std::string out = r.method + "\n";
  out += HeaderValue(r, "content-encoding") + "\n";
  out += HeaderValue(r, "content-language") + "\n";
  out += content_length + "\n";
  out += HeaderValue(r, "content-md5") + "\n";
  out += HeaderValue(r, "content-type") + "\n";
  out += HeaderValue(r, "date") + "\n";
  out += HeaderValue(r, "if-modified-since") + "\n";
  out += HeaderValue(r, "if-match") + "\n";
  out += HeaderValue(r, "if-none-match") + "\n";
  out += HeaderValue(r, "if-unmodified-since") + "\n";
  out += HeaderValue(r, "range") + "\n";

  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& h : r.headers) {
    if (h.first.starts_with("x-ms-")) ms.push_back(h);
  }
  std::sort(ms.begin(), ms.end());
  for (const auto& [n, v] : ms) out += n + ":" + v + "\n";

  // Account "acct" and path "/c/b" give "/acct/c/b". Each parameter brings its own leading
  // newline, so the text ends without one.
  out += "/" + account_ + r.path;
  auto query = r.query;
  std::sort(query.begin(), query.end());
  for (const auto& [n, v] : query) out += "\n" + n + ":" + v;
  return out;
}

std::string SharedKeySigner::Authorization(const SharedKeyRequest& r) const {
  return "SharedKey " + account_ + ":" + Base64Encode(HmacSha256(key_, StringToSign(r)));
}

}  // namespace ruxo::cloudio
