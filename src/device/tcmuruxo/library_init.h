// The library's load-time initialisation. It runs from a constructor when
// the library is loaded, starts no thread, and builds the diagnostics page
// set; every entry point first waits for it to have completed.
#pragma once

namespace ruxo::tcmuruxo {

void WaitForLibraryInit();

}  // namespace ruxo::tcmuruxo
