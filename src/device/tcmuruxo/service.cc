#include "device/tcmuruxo/service.h"

#include "common/logger.h"
#include "device/tcmuruxo/config_file.h"
#include "device/tcmuruxo/debug_pages.h"
#include "device/tcmuruxo/device_registry.h"
#include "device/tcmuruxo/http_listener.h"
#include "device/tcmuruxo/rest_api.h"

namespace ruxo::tcmuruxo {

void StartService() {
  RUXO_PLOG("INFO: Initializing tcmuruxo...\n");
  Devices().Clear();
  const int64_t port = ReadRestPort(ConfigFilePath());
  // Never destroyed: the listener threads serve it for the life of the
  // process.
  auto* router = new Router;
  RegisterRestRoutes(*router);
  RUXO_PLOG("INFO: tcmuruxo: listening on port %lld...\n", static_cast<long long>(port));
  StartBackgroundListener(*router, port, "ruxo-rest");
  StartBackgroundListener(DebugOnlyRouter(), kDiagnosticsPort, "ruxo-diag");
}

}  // namespace ruxo::tcmuruxo
