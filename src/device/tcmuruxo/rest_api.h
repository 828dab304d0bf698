// The REST API: device creation, listing, status, close, abort and removal
// over the process's device registry, the read-back of the thread stack
// dump, and the diagnostics pages.
#pragma once

#include "device/tcmuruxo/router.h"

namespace ruxo::tcmuruxo {

void GetState(const HttpRequest& req, HttpResponse& res);
void CreateDevice(const HttpRequest& req, HttpResponse& res);
void ListDevices(const HttpRequest& req, HttpResponse& res);
void GetDevice(const HttpRequest& req, HttpResponse& res);
void CloseDevice(const HttpRequest& req, HttpResponse& res);
void AbortDevice(const HttpRequest& req, HttpResponse& res);
void DeleteDevice(const HttpRequest& req, HttpResponse& res);
// Fetches the thread stack dump from the REST port named by the
// configuration file, over the loopback interface.
void GetThreadInfo(const HttpRequest& req, HttpResponse& res);

// The routes in matching order.
void RegisterRestRoutes(Router& router);

}  // namespace ruxo::tcmuruxo
