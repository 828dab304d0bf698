/*
 * Builds factories through NewCloudIOFactory and checks which back-end comes out and which
 * settings are refused at that point. The tests share one helper that fixes everything but the
 * provider and the secret key, so a difference in outcome comes from those two. Handles are only
 * asked for their address.
 */
#include "cloudio/cloud_factory.h"

#include <gtest/gtest.h>

#include "cloudio/azure_object_io.h"
#include "cloudio/s3_object_io.h"

namespace ruxo::cloudio {
namespace {

// The default key is valid base64, so that an Azure factory can be built from it.
Result<std::unique_ptr<objectio::ObjectIOFactory>> Make(const std::string& provider,
                                                        const std::string& secretKey = "c2VjcmV0") {
  return NewCloudIOFactory({.endpoint = "127.0.0.1:9",
                            .access_key = "account",
                            .secret_key = secretKey,
                            .bucket = "bucket",
                            .write_timeout = 30,
                            .read_timeout = 10,
                            .provider = provider});
}

TEST(CloudFactoryTest, ProviderSelectsBackend) {
  // The match is exact: another spelling of "azure", an empty name and an unknown one all select
  // S3.
  struct Case {
    std::string provider;
    bool azure;
  } cases[] = {{"azure", true}, {"Azure", false}, {"AZURE", false},
               {"aws", false},  {"", false},      {"minio", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("provider \"" + c.provider + "\"");
    auto f = Make(c.provider);
    ASSERT_TRUE(f.ok()) << f.err.message();
    ASSERT_NE(f.value, nullptr);
    EXPECT_EQ(dynamic_cast<AzureFactory*>(f.value.get()) != nullptr, c.azure);
    EXPECT_EQ(dynamic_cast<AWSFactory*>(f.value.get()) != nullptr, !c.azure);
    EXPECT_EQ(f.value->New("dir/obj")->Address(), "dir/obj");
  }
}

TEST(CloudFactoryTest, RefusedAzureSettingsFail) {
  auto azure = Make("azure", "not base64!");
  EXPECT_FALSE(azure.ok());
  EXPECT_EQ(azure.value, nullptr);
  // The key is not checked before a request for S3.
  EXPECT_TRUE(Make("aws", "not base64!").ok());
}

}  // namespace
}  // namespace ruxo::cloudio
