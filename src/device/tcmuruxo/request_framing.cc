/*
 * Tests the two headers that can set a body's length in a fixed order and returns the reason for
 * the first conflict it meets.
 */
#include "device/tcmuruxo/request_framing.h"

#include <strings.h>

namespace ruxo::tcmuruxo {

std::string AmbiguousBodyLength(const httplib::Request& req) {
  const auto lengths = req.headers.equal_range("Content-Length");
  const auto codings = req.headers.equal_range("Transfer-Encoding");
  const bool has_length = lengths.first != lengths.second;
  const bool has_coding = codings.first != codings.second;
  if (has_length && has_coding) return "request has both Content-Length and Transfer-Encoding";
  for (auto it = lengths.first; it != lengths.second; ++it) {
    const std::string& value = it->second;
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
      return "request Content-Length is not a number";
    }
    // Compared as text, so "5" and "05" differ although both mean five.
    if (value != lengths.first->second) return "request has Content-Length headers that differ";
  }
  // The whole value is compared in any letter case: "Chunked" passes, while "gzip, chunked" or a
  // second header does not.
  if (has_coding &&
      (std::next(codings.first) != codings.second || ::strcasecmp(codings.first->second.c_str(), "chunked") != 0)) {
    return "request Transfer-Encoding is not chunked alone";
  }
  return "";
}

}  // namespace ruxo::tcmuruxo
