/*
 * Prepares the state that requests rely on before starting the listeners that serve them. The two
 * listeners are started independently, so a failure of the first is logged and the second is still
 * tried.
 */
#include "device/tcmuruxo/service.h"

#include <memory>
#include <mutex>
#include <vector>

#include "common/logger.h"
#include "device/tcmuruxo/config_file.h"
#include "device/tcmuruxo/debug_pages.h"
#include "device/tcmuruxo/device_registry.h"
#include "device/tcmuruxo/http_listener.h"
#include "device/tcmuruxo/rest_api.h"

namespace ruxo::tcmuruxo {

namespace {

// Never destroyed: the listener threads serve it for the life of the
// process. Kept reachable, since each start-up makes one.
Router& NewRestRouter() {
  static auto* mutex = new std::mutex;
  static auto* routers = new std::vector<std::unique_ptr<Router>>;
  auto router = std::make_unique<Router>();
  RegisterRestRoutes(*router);
  // Routes were registered before this lock, while the router was still local to the call; the
  // lock covers only the shared vector.
  std::lock_guard<std::mutex> lock(*mutex);
  // Growth of the vector moves the owning pointers, not the routers, so references returned by
  // earlier calls stay valid.
  routers->push_back(std::move(router));
  return *routers->back();
}

}  // namespace

void StartService() {
  RUXO_PLOG("INFO: Initializing tcmuruxo...\n");
  Devices().Clear();
  const int64_t port = ReadRestPort(ConfigFilePath());
  Router& router = NewRestRouter();
  RUXO_PLOG("INFO: tcmuruxo: listening on port %lld...\n", static_cast<long long>(port));
  if (Error err = StartBackgroundListener(router, port, "ruxo-rest"); err) {
    RUXO_PLOG("ERR: tcmuruxo: cannot serve the REST API: %s\n", err.c_str());
  }
  if (Error err = StartBackgroundListener(DebugOnlyRouter(), kDiagnosticsPort, "ruxo-diag"); err) {
    RUXO_PLOG("ERR: tcmuruxo: cannot serve the diagnostics pages: %s\n", err.c_str());
  }
}

}  // namespace ruxo::tcmuruxo
