// The devices of the process by device id, under one reader/writer lock
// that is held only for a lookup, an insertion, a removal or the walk that
// collects statuses; driver operations run outside it.
//
// A driver leaves the registry (deleted, replaced by an equal id, or cleared
// by a new start-up) without being closed, so its threads may still run: it
// is kept alive in a graveyard for the life of the process, unless the
// service has closed it successfully (its threads have ended), in which case
// it is released like any other object once no caller holds it any more.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
  // False when `id` was not registered.
  bool Remove(int64_t id);
  // Empties the registry.
  void Clear();
  // Notes that `driver` was closed successfully, so that leaving the
  // registry releases it.
  void MarkClosed(const brevon::Driver* driver);
  // Each device's status ({"state": "", "cache": ...}) in ascending id order.
  std::vector<std::pair<int64_t, nlohmann::ordered_json>> Statuses() const;

 private:
  void Bury(std::vector<DriverPtr> drivers);

  mutable std::shared_mutex devices_mutex_;
  std::map<int64_t, DriverPtr> devices_;

  std::mutex graveyard_mutex_;
  std::vector<DriverPtr> graveyard_;
  std::set<const brevon::Driver*> closed_;  // registered drivers closed for good
};

// The registry of the process; never destroyed, since device threads and
// REST threads outlive static destruction at process exit.
DeviceRegistry& Devices();

// A device's status record as the REST API shows it.
nlohmann::ordered_json DriverStatusJson(brevon::Driver& driver);

}  // namespace ruxo::tcmuruxo
