// The text of a failed upload. Store errors quote the request's web address;
// the address is cut out of the reason and shown on its own.
#pragma once

#include <string>
#include <string_view>

namespace ruxo::cloudio {

struct AddressInReason {
  std::string url;     // the leftmost web address found, trimmed; empty if none
  std::string reason;  // the reason without any occurrence of url, trimmed
};

AddressInReason CutAddressFromReason(std::string_view reason);

// "Failed to upload object to <endpoint>. Reason: <cut reason>. Object Path:
// <url>\n"
std::string UploadFailureText(std::string_view endpoint, std::string_view reason);

}  // namespace ruxo::cloudio
