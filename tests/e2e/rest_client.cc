#include "e2e/rest_client.h"

#include <thread>

#include <httplib.h>

namespace ruxo::e2e {

namespace {

// An answer with the expected status, else an error naming the request.
Error Expect(const httplib::Result& res, int status, const std::string& what) {
  if (!res) return Error::New(what + ": " + httplib::to_string(res.error()));
  if (res->status != status) {
    return Error::Format("%s: status %d: %s", what.c_str(), res->status, res->body.c_str());
  }
  return Error();
}

std::string DevicePath(int64_t id) { return "/devices/" + std::to_string(id); }

}  // namespace

RestClient::RestClient(int port) : http_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
  http_->set_keep_alive(false);
  // A close answers once every object is stored, which takes longer than
  // the client's default of 5 s for a large device on a busy machine.
  http_->set_read_timeout(std::chrono::minutes(5));
}

// Defined here because the header only declares httplib::Client, and unique_ptr needs the complete
// type to delete it.
RestClient::~RestClient() = default;

Error RestClient::WaitReady(std::chrono::milliseconds limit, bool served) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Error err = Expect(http_->Get("/state"), 200, "GET /state");
    // With `served` false, a status other than 200 also counts as gone. The deadline is checked
    // after the request, so even a zero limit makes one attempt.
    if (err.ok() == served) return Error();
    if (std::chrono::steady_clock::now() > end) {
      return served ? err : Error::New("the REST port is served by another process");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<int64_t> RestClient::CreateDevice(const std::string& spec) {
  auto res = http_->Post("/devices", spec, "application/json");
  if (Error err = Expect(res, 201, "POST /devices")) return err;
  // With exceptions off, broken JSON gives a discarded value, which fails is_object() below.
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (!body.is_object() || !body.contains("id") || !body["id"].is_number_integer()) {
    return Error::New("POST /devices: no id in " + res->body);
  }
  return body["id"].get<int64_t>();
}

Result<nlohmann::json> RestClient::CacheState(int64_t id) {
  auto res = http_->Get(DevicePath(id));
  if (Error err = Expect(res, 200, "GET " + DevicePath(id))) return err;
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (!body.is_object() || !body.contains("cache")) {
    return Error::New("GET " + DevicePath(id) + ": no status in " + res->body);
  }
  return body["cache"];
}

Error RestClient::CloseDevice(int64_t id) {
  const std::string path = DevicePath(id) + "?action=close";
  return Expect(http_->Post(path), 200, "POST " + path);
}

Error RestClient::DeleteDevice(int64_t id) {
  return Expect(http_->Delete(DevicePath(id)), 200, "DELETE " + DevicePath(id));
}

}  // namespace ruxo::e2e
