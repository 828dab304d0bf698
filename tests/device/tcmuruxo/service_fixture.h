// Real "fileobjects" devices and a REST listener on a free loopback port for
// the device service tests. Each device gets its own index, record file,
// block map, object cache and object directory in one temporary directory;
// the configuration file names the listener's port, so that the thread
// stack read-back reaches this listener.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/tcmuruxo/config_file.h"
#include "device/tcmuruxo/device_registry.h"
#include "device/tcmuruxo/http_listener.h"
#include "device/tcmuruxo/rest_api.h"
#include "device/tcmuruxo/router.h"
#include "ruxo/driver/brevon/driver.h"
#include "ruxo/driver/brevon/opspec.h"
#include "support/tempdir.h"

namespace ruxo::tcmuruxo::testing {

inline constexpr uint32_t kBlockSize = 4096;

inline void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

// A listener serving `router` on a free port until destroyed.
class TestListener {
 public:
  explicit TestListener(const Router& router, const HttpLimits& limits = DefaultHttpLimits())
      : listener_(router, limits) {
    auto bound = listener_.Bind(0);
    EXPECT_TRUE(bound.ok()) << bound.err.message();
    port_ = bound.value;
    serving_ = std::thread([this] { listener_.Serve(); });
    while (!listener_.IsServing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestListener() {
    listener_.Stop();
    serving_.join();
  }
  int port() const { return port_; }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60);
    return c;
  }

 private:
  HttpListener listener_;
  int port_ = 0;
  std::thread serving_;
};

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("objects"));
    RegisterRestRoutes(router_);
    listener_ = std::make_unique<TestListener>(router_);
    WriteTextFile(config_, "{\"port\": " + std::to_string(listener_->port()) + "}");
    SetConfigFilePath(config_);
  }
  void TearDown() override {
    listener_.reset();
    Devices().Clear();
    SetConfigFilePath(kDefaultConfigPath);
  }

  // The specification of a new offload device, as a request body.
  std::string DeviceSpecJson() {
    const std::string n = std::to_string(++devices_);
    const std::string d = dir_.File("dev" + n);
    std::filesystem::create_directories(d + "/tmp");
    std::filesystem::create_directories(d + "/staging");
    std::filesystem::create_directories(dir_.File("objects/dir" + n));
    nlohmann::ordered_json spec = {
        {"metadata",
         {{"db_blockmap_file", d + "/index.db"},
          {"sparse_blockmap_file", d + "/records"},
          {"blockmap_file", d + "/bmap"},
          {"tempdir", d + "/tmp"},
          {"object_staging_dir", d + "/staging"},
          {"object_cache_file", d + "/objcache"}}},
        {"backend",
         {{"offloadfmt", "fileobjects"}, {"objectroot", dir_.File("objects")}, {"objectdir", "dir" + n}}},
        {"options",
         {{"blocksize_bytes", kBlockSize},
          {"cachesize_num_blocks", 1024},
          {"offload_chunk_size", 32},
          {"offload_cache_blocks", 1024},
          {"propagate_device_read_errors", true}}},
        {"operation", "offload_base"},
        {"size", 64 << 20},
        {"comment", "device " + n}};
    return spec.dump();
  }

  // A device built directly, for tests that register it under an id of
  // their choosing.
  DriverPtr NewDevice() {
    auto driver = brevon::Driver::NewDriver(brevon::DecodeOpSpec(DeviceSpecJson()));
    EXPECT_TRUE(driver.ok()) << driver.err.message();
    return driver.value;
  }

  // The device log files of every device of the test, concatenated.
  std::string DeviceLogs() const {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (e.path().filename().string().rfind("gwdriver_", 0) != 0) continue;
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  ruxo::testing::TempDir dir_;
  const std::string config_ = dir_.File("ruxo.json");
  Router router_;
  std::unique_ptr<TestListener> listener_;
  int devices_ = 0;
};

}  // namespace ruxo::tcmuruxo::testing
