/*
 * Works purely on the text of the host name, so resolving neither contacts the network nor fails.
 */
#include "cloudio/s3_region.h"

namespace ruxo::cloudio {

S3Endpoint ResolveS3Endpoint(std::string_view endpoint, std::string_view provider) {
  S3Endpoint out{std::string(endpoint), std::string(kDefaultS3Region)};
  if (provider != "aws") return out;
  if (size_t pos = out.endpoint.find("s3-"); pos != std::string::npos) {
    out.endpoint.replace(pos, 3, "s3.");
  }
  std::string_view rest = out.endpoint;
  std::string_view previous;
  bool have_previous = false;
  // Walks the labels from left to right. A host beginning "s3-eu-west-1." has been rewritten to
  // "s3.eu-west-1." by now, so previous holds "eu-west-1" when the provider label comes up.
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label == kS3ProviderDomainLabel) {
      if (have_previous && !previous.empty() && previous != "s3" && previous != "external-1") {
        out.region = std::string(previous);
      }
      break;
    }
    if (dot == std::string_view::npos) break;
    previous = label;
    have_previous = true;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace ruxo::cloudio
