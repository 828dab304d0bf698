// Signature Version 4 against the worked GET Object example of the S3 API
// reference, and the endpoint and region an S3 factory derives.
#include <gtest/gtest.h>

#include <vector>

#include "cloudio/crypto_hash.h"
#include "cloudio/s3_region.h"
#include "cloudio/sigv4_signer.h"
#include "cloudio/uri_encoding.h"

namespace ruxo::cloudio {
namespace {

TEST(SigV4Signer, MatchesThePublishedGetObjectExample) {
  SigV4Request r;
  r.method = "GET";
  r.canonical_uri = "/test.txt";
  r.payload_sha256 = std::string(kEmptyPayloadSha256);
  r.headers = {{"x-amz-date", "20130524T000000Z"},
               {"range", "bytes=0-9"},
               {"host", "examplebucket.s3.amazonaws.com"},
               {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)}};
  SigV4Scope scope{"20130524T000000Z", "us-east-1", "s3"};
  SigV4Signer signer("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");

  std::string canonical = SigV4Signer::CanonicalRequest(r);
  EXPECT_EQ(canonical,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SigV4Signer::StringToSign(canonical, scope),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(signer.Authorization(r, scope),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Signer, EncodesKeysOnceKeepingSlashes) {
  EXPECT_EQ(UriEncode("/bkt/dir/a b+c~d_e.f-g%h", true), "/bkt/dir/a%20b%2Bc~d_e.f-g%25h");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
}

TEST(S3Region, FollowsTheProviderNaming) {
  const std::string d(kS3ProviderDomainLabel);
  struct Case {
    std::string endpoint, provider, want_endpoint, want_region;
  } cases[] = {
      {"s3-eu-central-1." + d + ".com", "aws", "s3.eu-central-1." + d + ".com", "eu-central-1"},
      {"s3." + d + ".com", "aws", "s3." + d + ".com", "us-east-1"},
      {"s3-external-1." + d + ".com", "aws", "s3.external-1." + d + ".com", "us-east-1"},
      {"bucket.s3.ap-south-1." + d + ".com", "aws", "bucket.s3.ap-south-1." + d + ".com", "ap-south-1"},
      {"https://s3.us-west-2." + d + ".com", "aws", "https://s3.us-west-2." + d + ".com", "us-west-2"},
      // Only the label right before the first domain label counts.
      {"x.eu-west-1." + d + ".y." + d + ".com", "aws", "x.eu-west-1." + d + ".y." + d + ".com", "eu-west-1"},
      {d + ".com", "aws", d + ".com", "us-east-1"},
      // The rewrite happens anywhere, once.
      {"mys3-store.example:9000", "aws", "mys3.store.example:9000", "us-east-1"},
      {"s3-eu-central-1." + d + ".com", "", "s3-eu-central-1." + d + ".com", "us-east-1"},
      {"s3-eu-central-1." + d + ".com", "AWS", "s3-eu-central-1." + d + ".com", "us-east-1"},
      {"127.0.0.1:4568", "minio", "127.0.0.1:4568", "us-east-1"},
  };
  for (const auto& c : cases) {
    S3Endpoint got = ResolveS3Endpoint(c.endpoint, c.provider);
    EXPECT_EQ(got.endpoint, c.want_endpoint) << c.endpoint << " " << c.provider;
    EXPECT_EQ(got.region, c.want_region) << c.endpoint << " " << c.provider;
  }
}

TEST(CryptoHash, Base64RoundTripAndRejects) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    Result<std::string> back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(back.value, s);
  }
  for (const char* bad : {"abc", "ab=c", "a===", "ab!d", "YQ==YQ=="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace ruxo::cloudio
