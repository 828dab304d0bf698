// An object store back-end over its local peer: s3rver for S3, azurite for
// Azure Blob storage, each with one bucket (container) made at the start.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "cloudio/azure_object_io.h"
#include "cloudio/s3_object_io.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace ruxo::cloudio::testing {

struct PeerBackend {
  std::string name;       // names the parametrised cases
  std::string container;  // the bucket or container made at the start
  std::string sdk_verb;   // the reference SDK script's prefix: "s3" or "azure"
  Result<ruxo::testing::PeerProcess> (*start)(const ruxo::testing::TempDir& dir, const std::string& container);
  // Where a factory reaches the peer, and with which account.
  CloudSettings (*settings)(const ruxo::testing::PeerProcess& peer);
  Result<std::unique_ptr<objectio::ObjectIOFactory>> (*factory)(const CloudSettings& settings);
};

// Names a parametrised case by its back-end alone (not the record's bytes).
inline void PrintTo(const PeerBackend& backend, std::ostream* os) { *os << backend.name; }

inline PeerBackend S3rverBackend() {
  return {"S3rver", "bkt", "s3",
          [](const ruxo::testing::TempDir& dir, const std::string& container) {
            return ruxo::testing::StartS3rver(dir.File("store"), {container});
          },
          [](const ruxo::testing::PeerProcess& peer) {
            return CloudSettings{.endpoint = peer.HostPort(),
                                 .access_key = std::string(ruxo::testing::kS3rverAccessKey),
                                 .secret_key = std::string(ruxo::testing::kS3rverSecretKey),
                                 .write_timeout = 30,
                                 .read_timeout = 30};
          },
          &NewAWSFactory};
}

inline PeerBackend AzuriteBackend() {
  return {"Azurite", "cont", "azure",
          [](const ruxo::testing::TempDir&, const std::string& container) {
            return ruxo::testing::StartAzurite({container});
          },
          // libcurl resolves *.localhost to loopback, and azurite takes the
          // account from such a host name.
          [](const ruxo::testing::PeerProcess& peer) {
            return CloudSettings{.endpoint = "localhost:" + std::to_string(peer.port()),
                                 .access_key = std::string(ruxo::testing::kAzuriteAccount),
                                 .secret_key = std::string(ruxo::testing::kAzuriteKey),
                                 .write_timeout = 30,
                                 .read_timeout = 30};
          },
          &NewAzureFactory};
}

// A running peer and a factory for its bucket; a peer that fails to start
// fails the test.
class PeerObjectIOTest : public ::testing::Test {
 protected:
  void Start(PeerBackend backend) {
    backend_ = std::move(backend);
    auto peer = backend_.start(dir_, backend_.container);
    ASSERT_TRUE(peer.ok()) << peer.err.message();
    peer_ = std::move(peer.value);
    factory_ = Factory(Settings());
  }

  // The settings of the factory made at the start.
  CloudSettings Settings() const {
    CloudSettings s = backend_.settings(peer_);
    s.bucket = backend_.container;
    return s;
  }

  std::unique_ptr<objectio::ObjectIOFactory> Factory(const CloudSettings& settings) const {
    auto f = backend_.factory(settings);
    EXPECT_TRUE(f.ok()) << f.err.message();
    return std::move(f.value);
  }

  ruxo::testing::TempDir dir_;
  PeerBackend backend_;
  ruxo::testing::PeerProcess peer_;
  std::unique_ptr<objectio::ObjectIOFactory> factory_;
};

}  // namespace ruxo::cloudio::testing
