/*
 * REST handlers that turn device registry operations into a status code and a JSON body. Handlers
 * that take an id from the path get it through helpers that fill in the 400 answer themselves, so
 * a caller left with nothing simply returns. A device enters the registry on creation, stays there
 * through close or abort, and leaves it only by a delete that finds it shut down.
 */
#include <algorithm>
#include <optional>
#include <string>

#include "common/logger.h"
#include "device/tcmuruxo/decimal_int.h"
#include "device/tcmuruxo/device_id.h"
#include "device/tcmuruxo/device_registry.h"
#include "device/tcmuruxo/json_body.h"
#include "device/tcmuruxo/rest_api.h"

namespace ruxo::tcmuruxo {

namespace {

void Answer(HttpResponse& res, int status, std::string body) {
  res.status = status;
  res.body = std::move(body);
}

// The path's "id"; a text that is no decimal 64-bit number answers 400.
std::optional<int64_t> IdOfPath(const HttpRequest& req, HttpResponse& res) {
  auto id = ParseDecimalInt64(req.Var("id"));
  if (!id.ok()) {
    Answer(res, 400, ErrorBody(id.err.message()));
    return std::nullopt;
  }
  return id.value;
}

void AnswerUnregistered(HttpResponse& res, int64_t id) {
  Answer(res, 400, ErrorBody(StringPrintf("Invalid device ID: %lld", static_cast<long long>(id))));
}

// The registered driver the path's "id" names; otherwise answers 400 and
// gives null.
DriverPtr DeviceOfPath(const HttpRequest& req, HttpResponse& res) {
  auto id = IdOfPath(req, res);
  // Null is returned only after an answer has been written, here by IdOfPath and below for an
  // unknown id.
  if (!id) return nullptr;
  DriverPtr driver = Devices().Get(*id);
  if (!driver) AnswerUnregistered(res, *id);
  return driver;
}

// The two requests differ only in the flag given to Close(). The driver stays registered whether
// Close() succeeds or fails, so its status can still be fetched until it is deleted.
void CloseOrAbort(const HttpRequest& req, HttpResponse& res, bool abort) {
  DriverPtr driver = DeviceOfPath(req, res);
  if (!driver) return;
  Error err = driver->Close(abort);
  if (err) {
    Answer(res, 500, ErrorBody("Close() failed: " + err.message()));
    return;
  }
  Answer(res, 200, {});
}

}  // namespace

void GetState(const HttpRequest&, HttpResponse& res) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The range keeps the returned container alive for the whole loop, so each status can be moved
  // out of it. The ids are dropped; ListDevices is the variant that keeps them as keys.
  for (auto& [id, status] : Devices().Statuses()) list.push_back(std::move(status));
  Answer(res, 200, JsonBody(list));
}

void ListDevices(const HttpRequest&, HttpResponse& res) {
  auto statuses = Devices().Statuses();
  // Holds pointers into statuses, which must therefore not be resized or destroyed before the last
  // loop has moved the values out.
  std::vector<std::pair<std::string, nlohmann::ordered_json*>> keyed;
  keyed.reserve(statuses.size());
  for (auto& [id, status] : statuses) keyed.emplace_back(std::to_string(id), &status);
  // Keys in ascending order of their text, as a map encodes.
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // An ordered_json object keeps insertion order, so the sort above decides the output: ids 9 and
  // 10 come out as "10", "9".
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  for (auto& [key, status] : keyed) map[key] = std::move(*status);
  Answer(res, 200, JsonBody(map));
}

void CreateDevice(const HttpRequest& req, HttpResponse& res) {
  // A body that cannot be decoded answers 400; a driver that cannot be made from a decoded one
  // answers 500.
  Result<brevon::OpSpec> decoded = brevon::DecodeOpSpecChecked(req.body);
  if (!decoded.ok()) {
    const std::string message = "ERR: " + decoded.err.message();
    RUXO_PLOG("ERR: CreateDevice: %s\n", decoded.err.c_str());
    Answer(res, 400, ErrorBody(message));
    return;
  }
  brevon::OpSpec spec = std::move(decoded.value);
  RUXO_PLOG("INFO: CreateDevice: db_blockmap: %s\n", spec.metadata.db_blockmap_file.c_str());
  // Takes over spec, so anything needed from it, such as the path logged above, has to be read
  // before this call.
  auto driver = brevon::Driver::NewDriver(std::move(spec));
  if (!driver.ok()) {
    Answer(res, 500, ErrorBody(driver.err.message()));
    return;
  }
  // The id is drawn only once the driver exists, so a failed creation uses up no id and leaves the
  // registry as it was.
  const int64_t id = NewDeviceId();
  Devices().Insert(id, std::move(driver.value));
  RUXO_PLOG("INFO: CreateDevice: device ID: %lld\n", static_cast<long long>(id));
  Answer(res, 201, JsonBody(nlohmann::ordered_json{{"id", id}}));
}

void GetDevice(const HttpRequest& req, HttpResponse& res) {
  DriverPtr driver = DeviceOfPath(req, res);
  if (driver) Answer(res, 200, JsonBody(DriverStatusJson(*driver)));
}

void CloseDevice(const HttpRequest& req, HttpResponse& res) { CloseOrAbort(req, res, false); }

void AbortDevice(const HttpRequest& req, HttpResponse& res) { CloseOrAbort(req, res, true); }

void DeleteDevice(const HttpRequest& req, HttpResponse& res) {
  auto id = IdOfPath(req, res);
  if (!id) return;
  // The registry decides and removes in one call, so this handler never fetches the driver or
  // checks its state beforehand.
  switch (Devices().RemoveShutDown(*id)) {
    case DeviceRegistry::Removal::kRemoved:
      Answer(res, 200, {});
      return;
    case DeviceRegistry::Removal::kNotRegistered:
      AnswerUnregistered(res, *id);
      return;
    case DeviceRegistry::Removal::kOpen:
      // The same status as for an unknown id; only the text tells a client which of the two
      // happened.
      Answer(res, 400,
             ErrorBody(StringPrintf("Device ID %lld is open: close or abort it before deleting it",
                                    static_cast<long long>(*id))));
      return;
  }
}

}  // namespace ruxo::tcmuruxo
