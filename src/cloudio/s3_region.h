// The endpoint and signing region of an S3 factory.
#pragma once

#include <string>
#include <string_view>

namespace ruxo::cloudio {

// The second-level label of the public S3 provider's endpoint host names.
inline constexpr std::string_view kS3ProviderDomainLabel = "amazonaws";
inline constexpr std::string_view kDefaultS3Region = "us-east-1";

struct S3Endpoint {
  std::string endpoint;  // what the client connects to
  std::string region;    // what requests are signed for
};

// With provider "aws" the first "s3-" of the endpoint becomes "s3." and the
// region is the label before the first provider domain label (unless that is
// "s3" or "external-1"); any other provider keeps the endpoint as given. No
// region found means us-east-1.
S3Endpoint ResolveS3Endpoint(std::string_view endpoint, std::string_view provider);

}  // namespace ruxo::cloudio
