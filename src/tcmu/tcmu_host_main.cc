// tcmu_host: plays the SCSI target daemon for a handler plug-in, driven by
// the command language of script.h on standard input or from a file.
//
//   tcmu_host --plugin handler_ruxo.so [--library libruxo.so] [--script FILE]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tcmu/script.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: tcmu_host --plugin PATH [--library PATH] [--script FILE]\n"
               "  --library  loaded first, so the plug-in's libruxo.so is this one\n"
               "  RUXO_TCMU_LOG=info|debug prints the handler's messages\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin, library, script;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--plugin") {
      plugin = argv[++i];
    } else if (arg == "--library") {
      library = argv[++i];
    } else if (arg == "--script") {
      script = argv[++i];
    } else {
      return Usage();
    }
  }
  if (plugin.empty()) return Usage();
  auto host = ruxo::tcmu::Host::Load(plugin, library);
  if (!host.ok()) {
    std::fprintf(stderr, "tcmu_host: %s\n", host.err.c_str());
    return 1;
  }
  std::printf("ok loaded handler %s init=%d\n", host.value->handler()->name,
              host.value->init_result());
  std::fflush(stdout);
  ruxo::tcmu::ScriptSession session(*host.value, stdout);
  bool ok;
  if (script.empty()) {
    ok = session.Run(std::cin);
  } else {
    std::ifstream in(script);
    if (!in) {
      std::fprintf(stderr, "tcmu_host: cannot read %s\n", script.c_str());
      return 1;
    }
    ok = session.Run(in);
  }
  return ok ? 0 : 1;
}
