#include "device/tcmuruxo/device_registry.h"

namespace ruxo::tcmuruxo {

DriverPtr DeviceRegistry::Get(int64_t id) const {
  std::shared_lock lock(devices_mutex_);
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second;
}

void DeviceRegistry::Insert(int64_t id, DriverPtr driver) {
  DriverPtr replaced;
  {
    std::unique_lock lock(devices_mutex_);
    // After the swap driver holds the former entry, or null when the id is new.
    std::swap(devices_[id], driver);
    replaced = std::move(driver);
  }
  if (replaced) Bury({std::move(replaced)});
}

DeviceRegistry::Removal DeviceRegistry::RemoveShutDown(int64_t id) {
  DriverPtr removed;
  {
    std::unique_lock lock(devices_mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return Removal::kNotRegistered;
    // Checked under the lock, so no close can be missed between the check
    // and the removal (a close under way counts as open).
    if (!it->second->IsShutDown()) return Removal::kOpen;
    removed = std::move(it->second);
    devices_.erase(it);
  }
  Bury({std::move(removed)});
  return Removal::kRemoved;
}

void DeviceRegistry::Clear() {
  std::vector<DriverPtr> removed;
  {
    std::unique_lock lock(devices_mutex_);
    for (auto& [id, driver] : devices_) removed.push_back(std::move(driver));
    devices_.clear();
  }
  Bury(std::move(removed));
}

std::vector<std::pair<int64_t, nlohmann::ordered_json>> DeviceRegistry::Statuses() const {
  std::vector<std::pair<int64_t, nlohmann::ordered_json>> out;
  std::shared_lock lock(devices_mutex_);
  out.reserve(devices_.size());
  for (const auto& [id, driver] : devices_) out.emplace_back(id, DriverStatusJson(*driver));
  return out;
}

void DeviceRegistry::Bury(std::vector<DriverPtr> drivers) {
  if (drivers.empty()) return;
  std::vector<DriverPtr> released;
  {
    std::lock_guard<std::mutex> lock(graveyard_mutex_);
    for (auto& driver : drivers) {
      if (driver->IsShutDown()) {
        released.push_back(std::move(driver));
      } else {
        graveyard_.push_back(std::move(driver));
      }
    }
  }
  // Dropped outside the lock: the last reference may destroy a driver.
}

DeviceRegistry& Devices() {
  static auto* registry = new DeviceRegistry;
  return *registry;
}

nlohmann::ordered_json DriverStatusJson(brevon::Driver& driver) {
  return nlohmann::ordered_json{{"state", ""}, {"cache", driver.GetCacheState().ToJson()}};
}

}  // namespace ruxo::tcmuruxo
