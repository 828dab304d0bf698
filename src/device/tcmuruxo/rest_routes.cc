/*
 * Fills a router with the REST routes and then adds the diagnostics pages to the same router;
 * since routes are tried in registration order, the REST routes win wherever both would match.
 */
#include "device/tcmuruxo/debug_pages.h"
#include "device/tcmuruxo/rest_api.h"

namespace ruxo::tcmuruxo {

void RegisterRestRoutes(Router& router) {
  router.Handle("GET", "/state", GetState)
      .Handle("POST", "/devices", CreateDevice)
      .Handle("GET", "/devices", ListDevices)
      .Handle("GET", "/devices/{id}", GetDevice)
      .HandleQuery("POST", "/devices/{id}", "action", "close", CloseDevice)
      .HandleQuery("POST", "/devices/{id}", "action", "abort", AbortDevice)
      .Handle("DELETE", "/devices/{id}", DeleteDevice)
      .Handle("GET", "/diag/thinfo", GetThreadInfo);
  RouteDebugPages(router);
}

}  // namespace ruxo::tcmuruxo
