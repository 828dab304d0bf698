// The commands on a record index: createsparse builds one from block maps,
// truncate keeps of it the blocks a spacemap file marks as in use.
#include "korbel/command_steps.h"
#include "ruxo/blockmap/index_block_map.h"

namespace ruxo::korbel {

Error RunCreatesparse(CommandRun& run) {
  if (Error err = run.MakeFactory(); err) return err;
  if (Error err = run.OpenIndex(false); err) return err;
  for (const std::string& map : run.args()) {
    RUXO_LOGF(run.log(), "Blockmap: %s\n", map.c_str());
    Error err = blockmap::IndexBlockMap(run.index(), *run.Open(map), run.opt().cacheSize,
                                        run.opt().numThreads, run.log());
    // A map cut inside a record keeps the records before the cut indexed.
    bool complete = false;
    if (Error fatal = run.PartialObjectRule(err, &complete); fatal) return fatal;
  }
  return {};
}

Error RunTruncate(CommandRun& run) {
  if (Error err = run.OpenIndex(true); err) return err;
  const Options& o = run.opt();
  auto kept = run.index().Truncate(o.spacemap, o.output, kSpacemapDeviceSize, o.cacheSize);
  if (!kept.ok()) return kept.err;
  if (kept.value == 0) {
    RUXO_LOGF(run.log(), "Warning: Spacemap is empty. Resulting blockmap is also empty.\n");
  } else {
    RUXO_LOGF(run.log(), "Truncated the blockmap down to %lld blocks\n",
              static_cast<long long>(kept.value));
  }
  return {};
}

}  // namespace ruxo::korbel
