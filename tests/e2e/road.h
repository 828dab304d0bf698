// The whole road from a SCSI command to the object store: library devices
// made over the REST API, SCSI devices on them in the host, which runs the
// plug-in over the real libruxo.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "e2e/rest_client.h"
#include "e2e/road_files.h"
#include "tcmu/tcmu_host.h"

namespace ruxo::e2e {

inline constexpr uint32_t kRoadBlockSize = 4096;

// Loads the plug-in over the library at `library_path` and waits for the
// library's REST API.
Result<std::unique_ptr<tcmu::Host>> LoadRoadHost(const std::string& plugin_path,
                                                 const std::string& library_path,
                                                 RestClient& rest);

// A library device and the SCSI device the host made on it.
struct RoadDevice {
  int64_t id = 0;
  std::unique_ptr<tcmu::Device> scsi;
};

// POST /devices with `spec`, then a SCSI device `name` on the new id whose
// configuration announces `readahead_depth` entries per read. A name
// containing "offload" makes the plug-in treat it as an offload device.
Result<RoadDevice> OpenRoadDevice(tcmu::Host& host, RestClient& rest, const std::string& spec,
                                  const std::string& name, uint64_t size, int readahead_depth);

// Closes the SCSI device, then the library device (which stays registered,
// so its status can still be read).
Error CloseRoadDevice(RestClient& rest, RoadDevice& dev);

// A new offload device `name` gets `data` at LBA 0 through SCSI WRITEs, is
// closed and deleted; its status after the close.
Result<nlohmann::json> OffloadThroughHost(tcmu::Host& host, RestClient& rest,
                                          const RoadFiles& files, const ObjectStore& store,
                                          const std::string& name, std::span<const uint8_t> data,
                                          const tcmu::TransferOptions& writes, bool base);

// Bytes that differ from block to block, and from one `seed` to another.
std::vector<uint8_t> RoadPattern(size_t bytes, uint32_t seed);

}  // namespace ruxo::e2e
