/*
 * Pairs each library device, created over REST, with a SCSI device in the loaded host, so that
 * SCSI writes end up in an object store. The id from the REST call goes into the SCSI device's
 * configuration string and stays in RoadDevice, where closing, status and deletion find it again.
 * LoadRoadHost has to succeed first, because loading the library is what starts the listener the
 * REST calls need.
 */
#include "e2e/road.h"

#include <cstring>

namespace ruxo::e2e {

Result<std::unique_ptr<tcmu::Host>> LoadRoadHost(const std::string& plugin_path,
                                                 const std::string& library_path,
                                                 RestClient& rest) {
  // Another process serving the port would get our devices; one that is
  // ending (another test run on this machine) frees it soon.
  if (Error err = rest.WaitReady(std::chrono::seconds(60), false)) return err;
  auto host = tcmu::Host::Load(plugin_path, library_path);
  if (!host.ok()) return host.err;
  if (host.value->init_result() != 0) {
    return Error::Format("handler_init returned %d", host.value->init_result());
  }
  // GoInit starts the listener on a thread of its own and does not wait.
  if (Error err = rest.WaitReady(std::chrono::seconds(10))) {
    return err.Wrap("the library's REST API (is port 8901 taken?): ");
  }
  // The explicit move is needed: `host.value` is a member, so the return would not move it by
  // itself, and a unique_ptr cannot be copied.
  return std::move(host.value);
}

Result<RoadDevice> OpenRoadDevice(tcmu::Host& host, RestClient& rest, const std::string& spec,
                                  const std::string& name, uint64_t size, int readahead_depth) {
  Result<int64_t> id = rest.CreateDevice(spec);
  if (!id.ok()) return id.err;
  RoadDevice dev;
  dev.id = id.value;
  // Name "offload-road", id 7 and depth 1 give "ruxo/offload-road@7@road@1".
  const std::string cfg =
      "ruxo/" + name + "@" + std::to_string(id.value) + "@road@" + std::to_string(readahead_depth);
  dev.scsi = host.CreateDevice(
      {.name = name, .cfgstring = cfg, .size = size, .block_size = kRoadBlockSize});
  if (!dev.scsi->is_open()) {
    return Error::Format("opening %s (%s): %d", name.c_str(), cfg.c_str(),
                         dev.scsi->open_result());
  }
  return dev;
}

Error CloseRoadDevice(RestClient& rest, RoadDevice& dev) {
  // The SCSI side goes first, while the library device under it is still open. `dev.id` keeps its
  // value, so CacheState and DeleteDevice work afterwards.
  dev.scsi.reset();
  return rest.CloseDevice(dev.id);
}

Result<nlohmann::json> OffloadThroughHost(tcmu::Host& host, RestClient& rest,
                                          const RoadFiles& files, const ObjectStore& store,
                                          const std::string& name, std::span<const uint8_t> data,
                                          const tcmu::TransferOptions& writes, bool base) {
  Result<RoadDevice> dev =
      OpenRoadDevice(host, rest, files.OffloadSpec(store, data.size(), name, base), name,
                     data.size(), 1);
  if (!dev.ok()) return dev.err;
  if (Error err = dev.value.scsi->WriteBuffer(0, data, writes)) return err.Wrap("writing: ");
  if (Error err = dev.value.scsi->Flush()) return err.Wrap("flushing: ");
  if (Error err = CloseRoadDevice(rest, dev.value)) return err;
  // Read after the close, so that it covers what the close itself writes, and before the delete,
  // which ends the id's registration.
  Result<nlohmann::json> state = rest.CacheState(dev.value.id);
  if (!state.ok()) return state.err;
  if (Error err = rest.DeleteDevice(dev.value.id)) return err;
  return state;
}

// Each 4-byte word is one step of a wrapping 32-bit generator, XORed with its block number (1 for
// bytes 4096 to 8191). A tail shorter than 4 bytes stays zero: of 10 bytes, the last 2.
std::vector<uint8_t> RoadPattern(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> out(bytes);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i + 4 <= bytes; i += 4) {
    x = x * 1664525u + 1013904223u;
    const uint32_t v = x ^ static_cast<uint32_t>(i / kRoadBlockSize);
    std::memcpy(out.data() + i, &v, 4);
  }
  return out;
}

}  // namespace ruxo::e2e
