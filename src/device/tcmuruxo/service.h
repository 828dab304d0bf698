// Start-up of the device service: an empty device registry, the REST port
// from the configuration file, the REST router and the two listeners (the
// REST port and the diagnostics port), each on its own thread.
#pragma once

namespace ruxo::tcmuruxo {

inline constexpr int kDiagnosticsPort = 6060;

// Returns at once, without waiting for the listeners; their failures are
// not reported.
void StartService();

}  // namespace ruxo::tcmuruxo
