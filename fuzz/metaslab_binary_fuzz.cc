// The binary metaslab dump parser on arbitrary dumps.
#include "fuzz/metaslab_walk.h"
#include "korbel/binary_spacemap_parser.h"

constexpr ruxo::fuzz::Walk kWalks[] = {{512, 0}, {4096, 0x5555555555555555}, {65536, 0}};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ruxo::fuzz::FuzzMetaslabDump<ruxo::korbel::BinarySpacemapParser>(std::span(data, size), kWalks);
  return 0;
}
