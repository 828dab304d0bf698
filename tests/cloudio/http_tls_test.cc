// https is verified against trusted roots and the host name; there is no
// way to turn that off, only to name other roots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudio/azure_object_io.h"
#include "cloudio/s3_object_io.h"
#include "support/peers.h"
#include "support/subprocess.h"
#include "support/tempdir.h"

namespace ruxo::cloudio {
namespace {

using ruxo::testing::TempDir;
using ::testing::HasSubstr;

// Each test talks to a local HTTPS server whose self-signed certificate is made anew in SetUp, so
// no root store on the machine knows it. SetUp writes the certificate and key first, since the
// server is started from those two files. The tests then vary the host name and the trusted roots,
// and tell from the error text why a request was refused.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = dir_.File("cert.pem");
    // The certificate names localhost alone, as a DNS entry. Being self-signed it is also its own
    // root, so passing this one file as ca_file is enough to trust the server.
    auto r = ruxo::testing::RunProcess(
        "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                             "-keyout", dir_.File("key.pem"), "-out", cert_, "-days", "2", "-subj", "/CN=localhost",
                             "-addext", "subjectAltName=DNS:localhost"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto peer = ruxo::testing::StartHttpsServer(cert_, dir_.File("key.pem"));
    ASSERT_TRUE(peer.ok()) << peer.err.message();
    peer_ = std::move(peer.value);
  }

  // The host goes into the endpoint, so it is the name the certificate is checked against, while
  // the port leads to the same server for every host.
  Result<int64_t> S3Put(const std::string& host, HttpSettings http) {
    auto f = NewAWSFactoryWithHttp({.endpoint = host + ":" + std::to_string(peer_.port()),
                                    .access_key = "AK",
                                    .secret_key = "SK",
                                    .use_ssl = true,
                                    .bucket = "bkt",
                                    .write_timeout = 10,
                                    .read_timeout = 10},
                                   std::move(http));
    const uint8_t byte = 1;
    return f.value->New("k")->Write(std::span<const uint8_t>(&byte, 1));
  }

  TempDir dir_;
  std::string cert_;
  ruxo::testing::PeerProcess peer_;
};

TEST_F(TlsTest, UntrustedCertificateIsRefused) {
  Result<int64_t> put = S3Put("localhost", {});
  ASSERT_FALSE(put.ok());
  EXPECT_THAT(put.err.message(), HasSubstr("certificate"));

  // The factory is made even though the server is untrusted; the refusal shows at the first
  // request, here the Read.
  auto azure = NewAzureFactoryFromConnectionString(
      "AccountName=acct;AccountKey=" + std::string(ruxo::testing::kAzuriteKey) +
          ";BlobEndpoint=https://localhost:" + std::to_string(peer_.port()) + "/acct",
      "cont", 10, 10);
  ASSERT_TRUE(azure.ok());
  std::vector<uint8_t> buf(2);
  EXPECT_THAT(azure.value->New("b")->Read(buf).err.message(), HasSubstr("certificate"));
}

TEST_F(TlsTest, TrustedCertificateWorksOnlyForItsHostName) {
  HttpSettings http;
  http.ca_file = cert_;
  Result<int64_t> put = S3Put("localhost", http);
  EXPECT_TRUE(put.ok()) << put.err.message();

  // Same server and same root as the put that worked, so only the name check can fail here.
  put = S3Put("127.0.0.1", http);
  ASSERT_FALSE(put.ok());
  EXPECT_THAT(put.err.message(), HasSubstr("127.0.0.1"));
}

}  // namespace
}  // namespace ruxo::cloudio
