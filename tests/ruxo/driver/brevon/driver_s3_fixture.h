// Devices of DriverFixture whose objects go to a real S3 peer (s3rver on
// loopback, started for each test).
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "support/peers.h"

namespace ruxo::brevon::testing {

class DriverS3Test : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    Result<ruxo::testing::PeerProcess> peer = ruxo::testing::StartS3rver(dir_.File("s3"), {"bucket"});
    ASSERT_TRUE(peer.ok()) << peer.err.message();
    peer_ = std::move(peer.value);
  }

  OpSpec Cloud(OpSpec spec) {
    return InS3Store(std::move(spec), peer_.HostPort(), ruxo::testing::kS3rverAccessKey,
                     ruxo::testing::kS3rverSecretKey, "bucket");
  }

  size_t StagedFiles() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(staging_)) ++n;
    return n;
  }

  ruxo::testing::PeerProcess peer_;
};

}  // namespace ruxo::brevon::testing
