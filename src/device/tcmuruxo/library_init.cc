/*
 * Runs one initialisation per process, from the load constructor or an earlier caller; concurrent
 * callers block until it completes.
 */
#include "device/tcmuruxo/library_init.h"

#include <mutex>

#include "device/tcmuruxo/debug_pages.h"
#include "device/tcmuruxo/device_registry.h"

namespace ruxo::tcmuruxo {

namespace {

// Constant-initialised, hence usable before any constructor runs.
std::once_flag g_init_once;

void InitLibrary() {
  (void)DebugPages();
  (void)DebugOnlyRouter();
  (void)Devices();
}

__attribute__((constructor)) void InitOnLoad() { WaitForLibraryInit(); }

}  // namespace

void WaitForLibraryInit() { std::call_once(g_init_once, InitLibrary); }

}  // namespace ruxo::tcmuruxo
