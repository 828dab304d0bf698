// The devices of the process by device id, under one reader/writer lock
// that is held only for a lookup, an insertion, a removal or the walk that
// collects statuses; driver operations run outside it.
//
// Only a device whose close or abort has run may be removed: one removed
// while open could never be closed again, and would keep its threads, its
// files, its locked index and the blocks it still held. A driver that leaves
// the registry before its shutdown (replaced by an equal id, or cleared by a
// new start-up) may still run threads, so it is kept alive in a graveyard
// for the life of the process; a shut-down one is released like any other
// object once no caller holds it any more.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ruxo/driver/brevon/driver.h"

namespace ruxo::tcmuruxo {

using DriverPtr = std::shared_ptr<brevon::Driver>;

class DeviceRegistry {
 public:
  // The driver registered under `id`, or null.
  DriverPtr Get(int64_t id) const;
  // Registers `driver` under `id`, replacing any earlier entry.
  void Insert(int64_t id, DriverPtr driver);
  enum class Removal { kRemoved, kNotRegistered, kOpen };
  // Removes the driver registered under `id` if it has shut down; leaves
  // an open one registered.
  Removal RemoveShutDown(int64_t id);
  // Empties the registry.
  void Clear();
  // Each device's status ({"state": "", "cache": ...}) in ascending id order.
  std::vector<std::pair<int64_t, nlohmann::ordered_json>> Statuses() const;

 private:
  void Bury(std::vector<DriverPtr> drivers);

  mutable std::shared_mutex devices_mutex_;
  std::map<int64_t, DriverPtr> devices_;

  std::mutex graveyard_mutex_;
  std::vector<DriverPtr> graveyard_;
};

// The registry of the process; never destroyed, since device threads and
// REST threads outlive static destruction at process exit.
DeviceRegistry& Devices();

// A device's status record as the REST API shows it.
nlohmann::ordered_json DriverStatusJson(brevon::Driver& driver);

}  // namespace ruxo::tcmuruxo
