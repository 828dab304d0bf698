// The device service's REST API as a client on the loopback interface sees
// it: create, inspect, close and delete devices.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace httplib {
class Client;
}

namespace ruxo::e2e {

inline constexpr int kRestPort = 8901;

class RestClient {
 public:
  explicit RestClient(int port = kRestPort);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Waits until GET /state answers, or (`served` false) until nothing
  // answers on the port any more.
  Error WaitReady(std::chrono::milliseconds limit, bool served = true);
  // POST /devices; the new device id.
  Result<int64_t> CreateDevice(const std::string& spec);
  // The "cache" record of GET /devices/{id}.
  Result<nlohmann::json> CacheState(int64_t id);
  // POST /devices/{id}?action=close.
  Error CloseDevice(int64_t id);
  // DELETE /devices/{id}.
  Error DeleteDevice(int64_t id);

 private:
  std::unique_ptr<httplib::Client> http_;
};

}  // namespace ruxo::e2e
