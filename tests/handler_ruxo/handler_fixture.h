// Drives the plug-in through the host, with the recording stand-in of
// libruxo underneath.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "recording_ruxo.h"
#include "tcmu/tcmu_host.h"

namespace ruxo::tcmu::testing {

inline constexpr uint64_t kDeviceBytes = 4 << 20;
inline constexpr uint32_t kBlock = 4096;

class HandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override { standin::Reset(); }

  static Host& host() { return *host_; }
  // GoInit calls made while the plug-in was loaded.
  static int init_calls() { return init_calls_; }

  // A device over a registered library device `id`, "x@<id>@y@<depth>",
  // its handler messages recorded.
  std::unique_ptr<Device> OpenDevice(int64_t id, const std::string& depth,
                                     const std::string& name = "disk");
  std::unique_ptr<Device> CreateRecorded(DeviceConfig config);

  static bool Logged(const Device& dev, const std::string& text);
  static std::vector<Completion> RunAll(Device& dev);

 private:
  static std::unique_ptr<Host> host_;
  static int init_calls_;
};

// Statuses the plug-in completes commands with.
inline constexpr int kGood = 0, kWriteFailed = 4, kReadFailed = 5;

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed);

}  // namespace ruxo::tcmu::testing
