// Azure connection strings: what the factory makes, how it is taken apart,
// and that a refusal never quotes the key.
#include <gtest/gtest.h>

#include "cloudio/azure_connection_string.h"
#include "cloudio/azure_object_io.h"
#include "cloudio/crypto_hash.h"

namespace ruxo::cloudio {
namespace {

// The value ends in "==", so the key itself contains the character that separates a name from its
// value in the connection string. A parser that split at the last equals sign, or at each one,
// would damage it.
const std::string kKey = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

TEST(AzureConnectionString, SplitsEachPairAtTheFirstEqualsSign) {
  std::string text = AzureConnectionText("core.example.net", "acct", kKey, false);
  EXPECT_EQ(text, "DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=" + kKey +
                      ";EndpointSuffix=core.example.net;");
  // The text ends in ";", so the parser has to accept a closing separator with nothing after it.
  // The account holds the key as decoded bytes, hence the comparison with the decoded form and not
  // with the text.
  Result<AzureAccount> a = ParseAzureConnectionString(text);
  ASSERT_TRUE(a.ok()) << a.err.message();
  EXPECT_EQ(a.value.name, "acct");
  EXPECT_EQ(a.value.key, Base64Decode(kKey).value);
  EXPECT_EQ(a.value.blob_endpoint, "http://acct.blob.core.example.net");

  // A port in the suffix is carried through into the endpoint, and the last argument switches the
  // scheme from http to https.
  a = ParseAzureConnectionString(AzureConnectionText("localhost:10000", "acct", kKey, true));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value.blob_endpoint, "https://acct.blob.localhost:10000");

  // An explicit BlobEndpoint is used as given, path included, except that its trailing slash is
  // dropped. A pair with an unfamiliar name is ignored, not refused.
  a = ParseAzureConnectionString("AccountName=acct;AccountKey=" + kKey +
                                 ";BlobEndpoint=http://127.0.0.1:10000/acct/;Unknown=1");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value.blob_endpoint, "http://127.0.0.1:10000/acct");

  // With no protocol, suffix or endpoint given, the result falls back to https and the public
  // Azure suffix.
  a = ParseAzureConnectionString("AccountName=acct;AccountKey=" + kKey);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value.blob_endpoint, "https://acct.blob.core.windows.net");
}

TEST(AzureConnectionString, RefusalsNeverQuoteTheKey) {
  const std::string bad_key = "not-base64-secret!";
  // In order: no account name, no key, an empty key, a key that is not base64, a protocol other
  // than http or https, and a piece without an equals sign. Several carry the valid key although
  // something else is wrong, because a message about another field could still quote the whole
  // text.
  const std::string cases[] = {
      "DefaultEndpointsProtocol=https;AccountKey=" + kKey + ";EndpointSuffix=x;",
      "DefaultEndpointsProtocol=https;AccountName=acct;EndpointSuffix=x;",
      "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=;EndpointSuffix=x;",
      "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=" + bad_key + ";EndpointSuffix=x;",
      "DefaultEndpointsProtocol=ftp;AccountName=acct;AccountKey=" + kKey + ";",
      "AccountName=acct;AccountKey=" + kKey + ";garbage",
  };
  for (const auto& text : cases) {
    Result<AzureAccount> a = ParseAzureConnectionString(text);
    ASSERT_FALSE(a.ok()) << text;
    EXPECT_EQ(a.err.message().find(kKey), std::string::npos) << a.err.message();
    EXPECT_EQ(a.err.message().find(bad_key), std::string::npos) << a.err.message();
  }
  // The factory refuses a malformed key when it is made, before any object is asked for, and its
  // message is held to the same rule.
  auto factory = NewAzureFactory({.endpoint = "x",
                                  .access_key = "acct",
                                  .secret_key = bad_key,
                                  .use_ssl = true,
                                  .bucket = "c",
                                  .write_timeout = 1,
                                  .read_timeout = 1});
  ASSERT_FALSE(factory.ok());
  EXPECT_EQ(factory.err.message().find(bad_key), std::string::npos);
}

}  // namespace
}  // namespace ruxo::cloudio
