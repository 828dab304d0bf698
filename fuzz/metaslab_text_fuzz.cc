// The text metaslab dump parser on arbitrary dumps.
#include "fuzz/metaslab_walk.h"
#include "korbel/text_spacemap_parser.h"

// One walk an input: each parser takes a megabyte of line buffer, and the
// ranges it replays are the binary parser's too.
constexpr ruxo::fuzz::Walk kWalks[] = {{4096, 0x5555555555555555}};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ruxo::fuzz::FuzzMetaslabDump<ruxo::korbel::TextSpacemapParser>(std::span(data, size), kWalks);
  return 0;
}
