// gentestdata: a synthetic block map file; no object store, no index.
#include "korbel/command_steps.h"
#include "ruxo/mapops/generate_test_block_map.h"

namespace ruxo::korbel {

Error RunGentestdata(CommandRun& run) {
  const Options& o = run.opt();
  // The generator takes 32-bit counts and an 8-bit version: the low bits.
  return blockmap::GenerateTestBlockmap(o.output, static_cast<uint32_t>(o.num_objects),
                                        static_cast<uint32_t>(o.num_blocks_per_object),
                                        static_cast<uint32_t>(o.block_offset),
                                        static_cast<uint8_t>(o.version), o.mark_as_dedupe)
      .err;
}

}  // namespace ruxo::korbel
