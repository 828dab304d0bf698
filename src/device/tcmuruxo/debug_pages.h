// The diagnostics page set, served under "/debug/" on the REST port and on
// the diagnostics port. Built once when the library is loaded.
#pragma once

#include "device/tcmuruxo/router.h"

namespace ruxo::tcmuruxo {

// The page that dumps the stacks of all threads as text.
inline constexpr char kThreadStacksPage[] = "/debug/threads";

// The page set; every path under "/debug/" is its own to answer.
const Router& DebugPages();

// A router that serves only the page set (the diagnostics listener's).
const Router& DebugOnlyRouter();

// Adds the page set to `router` as one route for every path under "/debug/".
void RouteDebugPages(Router& router);

}  // namespace ruxo::tcmuruxo
