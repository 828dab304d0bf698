// Requests routed through the REST API's real route table, without a
// network. An input is a request line, "METHOD PATH[?QUERY]"; the query is
// split at "&" and "=" as the listener hands it over, already decoded.
// Requests carry no body: a body only reaches device creation, whose decoder
// has a target of its own, and an empty one is refused before any file is
// made. The thread dump route reaches a port that refuses connections.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "common/fileio.h"
#include "device/tcmuruxo/config_file.h"
#include "device/tcmuruxo/rest_api.h"
#include "support/tempdir.h"
#include "support/loopback_port.h"

namespace {

using ruxo::tcmuruxo::HttpRequest;

// A loopback port bound but never listened on: connections to it are
// refused, and no other process can take it while the harness runs.
int RefusingPort() {
  static const ruxo::testing::LoopbackPort bound = ruxo::testing::BindLoopbackPort();
  if (bound.port == 0) std::abort();
  return bound.port;
}

const ruxo::tcmuruxo::Router& Routes() {
  static const ruxo::tcmuruxo::Router* router = [] {
    static const ruxo::testing::TempDir dir;
    if (dir.path().empty()) std::abort();
    std::ofstream(dir.File("ruxo.json")) << "{\"port\": " << RefusingPort() << "}\n";
    ruxo::tcmuruxo::SetConfigFilePath(dir.File("ruxo.json"));
    auto* r = new ruxo::tcmuruxo::Router;
    ruxo::tcmuruxo::RegisterRestRoutes(*r);
    return r;
  }();
  return *router;
}

// Splits `text` at the first `sep`: the part before, and `text` becomes the rest.
std::string_view Take(std::string_view& text, char sep) {
  size_t at = text.find(sep);
  std::string_view head = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  return head;
}

HttpRequest ParseRequestLine(std::string_view line) {
  HttpRequest req;
  req.method = Take(line, ' ');
  req.path = Take(line, '?');
  while (!line.empty()) {
    std::string_view value = Take(line, '&');
    std::string_view key = Take(value, '=');
    req.query.emplace(std::string(key), std::string(value));
  }
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  HttpRequest req = ParseRequestLine(Take(input, '\n'));
  ruxo::tcmuruxo::HttpResponse res;
  Routes().Serve(req, res);
  if (res.status < 100 || res.status > 599) __builtin_trap();
  return 0;
}
